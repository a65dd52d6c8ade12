import { describe, expect, it } from 'vitest';
import { revealedScrollTop } from './reveal';

describe('revealedScrollTop', () => {
  // A view 300 high scrolled to 100 shows 100..400.
  it.each([
    ['in view: stays', 150, 350, 100],
    ['below: its bottom at the bottom of the view', 350, 500, 200],
    ['above: its top at the top of the view', 40, 200, 40],
    ['partly above: its top', 80, 250, 80],
    ['taller than the view: its top', 120, 600, 120],
  ])('%s', (_name, top, bottom, expected) => {
    expect(revealedScrollTop(100, 300, top, bottom)).toBe(expected);
  });
});
