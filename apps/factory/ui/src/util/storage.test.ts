import { beforeEach, describe, expect, it, vi } from 'vitest';
import { readStorage, UNREADABLE, writeStorage } from './storage';

beforeEach(() => {
  window.localStorage.clear();
});

describe('storage', () => {
  it('reads what was written, and null for an absent key', () => {
    expect(readStorage('theme-mode')).toBeNull();
    expect(writeStorage('theme-mode', 'dark')).toBe(true);
    expect(readStorage('theme-mode')).toBe('dark');
  });

  it('a storage that refuses reads is unreadable, and a refused write reports false', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    expect(readStorage('factory-onboarding')).toBe(UNREADABLE);
    expect(writeStorage('factory-onboarding', 'done')).toBe(false);
  });

  it('a window whose storage property throws', () => {
    vi.spyOn(window, 'localStorage', 'get').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    expect(readStorage('theme-mode')).toBe(UNREADABLE);
    expect(writeStorage('theme-mode', 'light')).toBe(false);
  });
});
