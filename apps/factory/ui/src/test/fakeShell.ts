import { vi } from 'vitest';
import type { ShellBridge, ShellEvent } from '../shell/shell';

/** A recording stand-in for the desktop shell's bridge object. */
export function installFakeShell() {
  const handlers = new Map<string, Set<(e: ShellEvent) => void>>();
  let nextId = 1;
  const invoke = vi.fn<(command: string, args?: object) => Promise<unknown>>(() => Promise.resolve(null));
  const bridge: ShellBridge = {
    invoke,
    listen: vi.fn((event: string, handler: (e: ShellEvent) => void) => {
      const set = handlers.get(event) ?? new Set();
      set.add(handler);
      handlers.set(event, set);
      return Promise.resolve(() => {
        set.delete(handler);
      });
    }),
    dialog: {
      open: vi.fn(() => Promise.resolve(null)),
      save: vi.fn(() => Promise.resolve(null)),
      message: vi.fn(() => Promise.resolve()),
      ask: vi.fn(() => Promise.resolve(false)),
    },
    opener: { openUrl: vi.fn(() => Promise.resolve()) },
    window: { close: vi.fn(() => Promise.resolve()) },
    log: { write: vi.fn(() => Promise.resolve()) },
    process: { exit: vi.fn(() => Promise.resolve()), relaunch: vi.fn(() => Promise.resolve()) },
  };
  window.__SHELL__ = bridge;
  return {
    bridge,
    invoke,
    emit(event: string, payload: unknown) {
      for (const handler of [...(handlers.get(event) ?? [])]) handler({ event, id: nextId++, payload });
    },
    listenerCount: (event: string) => handlers.get(event)?.size ?? 0,
  };
}
