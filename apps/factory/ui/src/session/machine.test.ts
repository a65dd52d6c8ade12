import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CommandCancelled } from '../api/queue';
import { FakeBackend, flush } from '../test/fakeBackend';
import { MAX_TIMER_DELAY_MS } from '../util/timers';
import { createMachine, runEffect, stopTimers, type EffectHost, type Step, type TimerMap } from './machine';
import type { Effect } from './types';

type In = { name: string; sends?: string[]; effects?: string[] };

/** A reducer that logs every step; each effect is a label, "send:x" effects send input x. */
function harness(options: Parameters<typeof createMachine>[3] = {}) {
  const log: string[] = [];
  const reducer = (state: number, input: In): Step<number, string> => {
    log.push(`reduce ${input.name}`);
    if (input.name === 'boom') throw new Error('reducer broke');
    return {
      state: state + 1,
      effects: [...(input.sends ?? []).map((s) => `send:${s}`), ...(input.effects ?? [])],
    };
  };
  const machine = createMachine<number, In, string>(
    reducer,
    0,
    (effect, send) => {
      log.push(`effect ${effect}`);
      if (effect === 'throw') throw new Error('effect broke');
      if (effect.startsWith('send:')) send({ name: effect.slice(5) });
    },
    options,
  );
  machine.subscribe((state) => log.push(`publish ${state}`));
  return { machine, log };
}

describe('createMachine', () => {
  it('publishes each state before its effects; inputs sent by an effect wait for the rest of the step', () => {
    const { machine, log } = harness();
    machine.send({ name: 'a', sends: ['b', 'c'], effects: ['e1', 'e2'] });
    expect(log).toEqual([
      'reduce a',
      'publish 1',
      'effect send:b',
      'effect send:c',
      'effect e1',
      'effect e2',
      'reduce b',
      'publish 2',
      'reduce c',
      'publish 3',
    ]);
    expect(machine.getState()).toBe(3);
  });

  it('a listener that sends only queues its input', () => {
    const { machine, log } = harness();
    const stop = machine.subscribe((state) => {
      if (state === 1) machine.send({ name: 'from-listener' });
    });
    machine.send({ name: 'a', effects: ['e1'] });
    expect(log).toEqual(['reduce a', 'publish 1', 'effect e1', 'reduce from-listener', 'publish 2']);
    stop();
    log.length = 0;
    machine.send({ name: 'x' });
    expect(log).toEqual(['reduce x', 'publish 3']);
  });

  it('reports a throwing effect and goes on with the step and the queue', () => {
    const onError = vi.fn();
    const { machine, log } = harness({ onError });
    machine.send({ name: 'a', sends: ['b'], effects: ['throw', 'after'] });
    expect(log).toEqual(['reduce a', 'publish 1', 'effect send:b', 'effect throw', 'effect after', 'reduce b', 'publish 2']);
    expect(onError).toHaveBeenCalledTimes(1);
    expect(onError).toHaveBeenCalledWith(expect.objectContaining({ message: 'effect broke' }), 'effect');
  });

  it('reports a throwing reducer, drops that input and keeps draining; the next send still runs', () => {
    const onError = vi.fn(() => {
      throw new Error('even the reporter broke');
    });
    const { machine, log } = harness({ onError });
    machine.send({ name: 'a', sends: ['boom', 'c'] });
    expect(log).toEqual(['reduce a', 'publish 1', 'effect send:boom', 'effect send:c', 'reduce boom', 'reduce c', 'publish 2']);
    expect(onError).toHaveBeenCalledWith(expect.objectContaining({ message: 'reducer broke' }), 'reducer');
    machine.send({ name: 'boom' });
    machine.send({ name: 'd' });
    expect(machine.getState()).toBe(3);
  });

  it('reports to the console by default', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { machine } = harness();
    machine.send({ name: 'a', effects: ['throw'] });
    machine.send({ name: 'b' });
    expect(error).toHaveBeenCalledWith('state machine: effect failed', expect.any(Error));
    expect(machine.getState()).toBe(2);
  });
});

describe('runEffect', () => {
  let backend: FakeBackend;
  let host: EffectHost & { timers: TimerMap };
  let config: { sensitivity: number; buzzer: number };

  beforeEach(() => {
    backend = new FakeBackend();
    config = { sensitivity: 64, buzzer: 100 };
    host = {
      backend: () => backend,
      config: () => config,
      timers: new Map(),
      onTimer: vi.fn(),
      onIpcError: vi.fn(),
      notify: vi.fn(),
    };
  });

  afterEach(() => {
    stopTimers(host.timers);
    vi.useRealTimers();
  });

  it.each<[Effect, keyof FakeBackend, unknown[]]>([
    [{ type: 'ipc', call: 'idle' }, 'idle', []],
    [{ type: 'ipc', call: 'set_config' }, 'setConfig', [12, 34]],
    [{ type: 'ipc', call: 'detect_insert' }, 'detectInsert', []],
    [{ type: 'ipc', call: 'detect_remove' }, 'detectRemove', []],
    [{ type: 'ipc', call: 'mes_static' }, 'mesStatic', []],
    [{ type: 'ipc', call: 'mes_button_mech' }, 'mesButtonMech', []],
    [{ type: 'ipc', call: 'mes_button_cap', pins: [4, 11] }, 'mesButtonCap', [[4, 11]]],
    [{ type: 'ipc', call: 'buz_ok' }, 'buzOk', []],
    [{ type: 'ipc', call: 'buz_err' }, 'buzErr', []],
  ])('%j calls %s on the backend of that moment', async (effect, method, args) => {
    const first = backend;
    backend = new FakeBackend('second');
    config = { sensitivity: 12, buzzer: 34 };
    runEffect(effect, host);
    await flush();
    expect(backend[method]).toHaveBeenCalledWith(...args);
    expect(first.log).toEqual([]);
    expect(host.onIpcError).not.toHaveBeenCalled();
  });

  it.each<[string, () => unknown, string | null]>([
    ['a backend text as it came', () => Promise.reject('device is not connected'), 'device is not connected'],
    ['an error of the UI as "Error: …"', () => Promise.reject(new Error('demo device is not connected')), 'Error: demo device is not connected'],
    ['a synchronous throw', () => {
      throw new Error('no tester');
    }, 'Error: no tester'],
    ['a dropped command not at all', () => Promise.reject(new CommandCancelled()), null],
  ])('reports a failed command: %s', async (_, failure, message) => {
    backend.mesStatic.mockImplementation(failure as () => Promise<null>);
    runEffect({ type: 'ipc', call: 'mes_static' }, host);
    await flush();
    if (message === null) expect(host.onIpcError).not.toHaveBeenCalled();
    else expect(host.onIpcError).toHaveBeenCalledWith('mes_static', message);
  });

  it('a timer fires once, leaves the map and calls onTimer; a restart replaces the running one', () => {
    vi.useFakeTimers();
    runEffect({ type: 'timer', id: 'dut', ms: 1000 }, host);
    vi.advanceTimersByTime(600);
    runEffect({ type: 'timer', id: 'dut', ms: 1000 }, host);
    runEffect({ type: 'timer', id: 'detect', ms: 200 }, host);
    expect(host.timers.size).toBe(2);
    vi.advanceTimersByTime(200);
    expect(host.onTimer).toHaveBeenCalledWith('detect');
    vi.advanceTimersByTime(799);
    expect(host.onTimer).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    expect(host.onTimer).toHaveBeenLastCalledWith('dut');
    expect(host.onTimer).toHaveBeenCalledTimes(2);
    expect(host.timers.size).toBe(0);
  });

  it('cancelTimer stops it; a huge delay is clamped and a non-finite one starts nothing', () => {
    vi.useFakeTimers();
    runEffect({ type: 'timer', id: 'calib', ms: 5000 }, host);
    runEffect({ type: 'cancelTimer', id: 'calib' }, host);
    runEffect({ type: 'cancelTimer', id: 'never-started' }, host);
    runEffect({ type: 'timer', id: 'dut', ms: 1e12 }, host);
    runEffect({ type: 'timer', id: 'detect', ms: Number.POSITIVE_INFINITY }, host);
    expect([...host.timers.keys()]).toEqual(['dut']);
    vi.advanceTimersByTime(MAX_TIMER_DELAY_MS - 1);
    expect(host.onTimer).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(host.onTimer).toHaveBeenCalledExactlyOnceWith('dut');
  });

  it('notify goes to the host; an effect of another host throws', () => {
    runEffect({ type: 'notify', message: 'hello', severity: 'warning' }, host);
    expect(host.notify).toHaveBeenCalledWith('hello', 'warning');
    expect(() => runEffect({ type: 'appendCsv', text: 'x' }, host)).toThrow('no handler for the effect "appendCsv"');
  });
});
