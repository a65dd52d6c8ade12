// A stand-in for the desktop shell, installed into the page before any script runs.
// Each command answers from a script: a value, a rejection, or a hold the test releases later;
// events listed with an answer are sent before it, as the backend does.

export type Answer =
  | { ok: unknown; events?: [string, unknown][] }
  | { err: unknown; events?: [string, unknown][] }
  | { hold: true };

export type Script = Record<string, Answer | Answer[]>;

export interface FakeShellControl {
  calls: [string, unknown][];
  emit(event: string, payload: unknown): void;
  release(command: string, answer: Answer): void;
  closed: number;
}

declare global {
  interface Window {
    __fakeShell?: FakeShellControl;
  }
}

/** Runs inside the page (serialised by playwright): keep it self-contained. */
export function installFakeShell(script: Script): void {
  const handlers = new Map<string, Set<(e: unknown) => void>>();
  const held = new Map<string, ((answer: Answer) => void)[]>();
  let nextId = 1;
  const control: FakeShellControl = {
    calls: [],
    closed: 0,
    emit(event, payload) {
      for (const handler of [...(handlers.get(event) ?? [])]) handler({ event, id: nextId++, payload });
    },
    release(command, answer) {
      held.get(command)?.shift()?.(answer);
    },
  };
  const settle = (answer: Answer): Promise<unknown> => {
    if ('hold' in answer) return Promise.reject('unexpected hold');
    for (const [event, payload] of answer.events ?? []) control.emit(event, payload);
    return 'ok' in answer ? Promise.resolve(answer.ok) : Promise.reject(answer.err);
  };
  const next = (command: string): Answer => {
    const entry = script[command];
    if (Array.isArray(entry)) return (entry.length > 1 ? entry.shift() : entry[0]) ?? { ok: null };
    return entry ?? { ok: null };
  };
  window.__fakeShell = control;
  const ok = () => Promise.resolve();
  window.__SHELL__ = Object.freeze({
    invoke(command: string, args?: object) {
      control.calls.push([command, args]);
      // Deliver like the shell: never synchronously inside the call.
      return Promise.resolve().then(() => {
        const answer = next(command);
        if (!('hold' in answer)) return settle(answer);
        return new Promise<Answer>((resolve) => {
          const list = held.get(command) ?? [];
          list.push(resolve);
          held.set(command, list);
        }).then(settle);
      });
    },
    listen(event: string, handler: (e: never) => void) {
      const set = handlers.get(event) ?? new Set();
      set.add(handler as (e: unknown) => void);
      handlers.set(event, set);
      return Promise.resolve(() => {
        set.delete(handler as (e: unknown) => void);
      });
    },
    dialog: Object.freeze({
      open: () => Promise.resolve(null),
      save: () => Promise.resolve(null),
      message: ok,
      ask: () => Promise.resolve(false),
    }),
    opener: Object.freeze({ openUrl: ok }),
    window: Object.freeze({
      close: () => {
        control.closed += 1;
        return Promise.resolve();
      },
    }),
    log: Object.freeze({ write: ok }),
    process: Object.freeze({ exit: ok, relaunch: ok }),
  }) as NonNullable<Window['__SHELL__']>;
}
