// The small store behind the test series and discovery: a pure reducer, a queue of inputs, and
// a host that carries out the effects. Everything runs on the UI thread; an input sent while
// the machine drains (by an effect or a listener) is only queued, so inputs are handled one at
// a time in arrival order and each state is published before the effects of its step run.
import type { DeviceBackend } from '../api/backend';
import { failureText } from '../api/errors';
import { isCommandCancelled } from '../api/queue';
import type { Severity } from '../notify/notifications';
import type { ProjectConfig } from '../project/types';
import { setClampedTimeout } from '../util/timers';
import type { Effect, IpcCall } from './types';

export interface Step<S, E> {
  state: S;
  effects: readonly E[];
}

export type Reducer<S, I, E> = (state: S, input: I) => Step<S, E>;

/** Carries out one effect; `send` queues an input to the same machine. */
export type EffectRunner<I, E> = (effect: E, send: (input: I) => void) => void;

export interface Machine<S, I> {
  send(input: I): void;
  getState(): S;
  subscribe(listener: (state: S) => void): () => void;
}

export type MachineErrorSource = 'reducer' | 'listener' | 'effect';

export interface MachineOptions {
  /**
   * Told about a reducer, listener or effect that threw. The machine goes on with the next
   * effect and the next input either way; the default writes to the console.
   */
  onError?: (error: unknown, source: MachineErrorSource) => void;
}

function logError(error: unknown, source: MachineErrorSource): void {
  console.error(`state machine: ${source} failed`, error);
}

export function createMachine<S, I, E>(
  reducer: Reducer<S, I, E>,
  initial: S,
  runner: EffectRunner<I, E>,
  options: MachineOptions = {},
): Machine<S, I> {
  const report = options.onError ?? logError;
  const queue: I[] = [];
  const listeners = new Set<(state: S) => void>();
  let state = initial;
  let draining = false;

  // A failure of one part is reported and the drain goes on: a machine that stopped draining
  // would leave the series waiting for inputs that are never handled.
  const guarded = (source: MachineErrorSource, action: () => void): void => {
    try {
      action();
    } catch (error) {
      try {
        report(error, source);
      } catch {
        // A failing reporter must not stall the machine either.
      }
    }
  };

  const send = (input: I): void => {
    queue.push(input);
    if (draining) return;
    draining = true;
    try {
      while (queue.length > 0) {
        const next = queue.shift() as I;
        let step: Step<S, E> | undefined;
        // An input whose reducer throws is dropped; the state stays as it was.
        guarded('reducer', () => {
          step = reducer(state, next);
        });
        if (!step) continue;
        state = step.state;
        for (const listener of [...listeners]) guarded('listener', () => listener(step!.state));
        for (const effect of step.effects) guarded('effect', () => runner(effect, send));
      }
    } finally {
      draining = false;
    }
  };

  return {
    send,
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

export type TimerMap = Map<string, ReturnType<typeof setTimeout>>;

/** What a host offers `runEffect`. */
export interface EffectHost {
  /** The tester in use at this moment. */
  backend(): DeviceBackend;
  /** The project's test settings at this moment. */
  config(): Pick<ProjectConfig, 'sensitivity' | 'buzzer'>;
  timers: TimerMap;
  onTimer(id: string): void;
  onIpcError(call: IpcCall, message: string): void;
  notify(message: string, severity: Severity): void;
}

function sendCommand(effect: Extract<Effect, { type: 'ipc' }>, host: EffectHost): Promise<unknown> {
  const backend = host.backend();
  switch (effect.call) {
    case 'idle':
      return backend.idle();
    case 'set_config': {
      const { sensitivity, buzzer } = host.config();
      return backend.setConfig(sensitivity, buzzer);
    }
    case 'detect_insert':
      return backend.detectInsert();
    case 'detect_remove':
      return backend.detectRemove();
    case 'mes_static':
      return backend.mesStatic();
    case 'mes_button_mech':
      return backend.mesButtonMech();
    case 'mes_button_cap':
      return backend.mesButtonCap(effect.pins);
    case 'buz_ok':
      return backend.buzOk();
    case 'buz_err':
      return backend.buzErr();
  }
}

/** Carries out `ipc`, `timer`, `cancelTimer` and `notify`; any other effect type is the host's. */
export function runEffect(effect: Effect, host: EffectHost): void {
  switch (effect.type) {
    case 'ipc': {
      let pending: Promise<unknown>;
      try {
        pending = sendCommand(effect, host);
      } catch (error) {
        pending = Promise.reject(error);
      }
      pending.then(
        () => {},
        (error: unknown) => {
          // A command dropped because its procedure stopped is no failure of the tester.
          if (isCommandCancelled(error)) return;
          host.onIpcError(effect.call, failureText(error));
        },
      );
      return;
    }
    case 'timer': {
      cancelTimer(host.timers, effect.id);
      const timer = setClampedTimeout(() => {
        if (host.timers.get(effect.id) === timer) host.timers.delete(effect.id);
        host.onTimer(effect.id);
      }, effect.ms);
      if (timer !== null) host.timers.set(effect.id, timer);
      return;
    }
    case 'cancelTimer':
      cancelTimer(host.timers, effect.id);
      return;
    case 'notify':
      host.notify(effect.message, effect.severity);
      return;
    default:
      throw new Error(`no handler for the effect "${effect.type}"`);
  }
}

function cancelTimer(timers: TimerMap, id: string): void {
  const timer = timers.get(id);
  if (timer === undefined) return;
  clearTimeout(timer);
  timers.delete(id);
}

/** Stops every timer of the map (a host being taken down). */
export function stopTimers(timers: TimerMap): void {
  for (const timer of timers.values()) clearTimeout(timer);
  timers.clear();
}
