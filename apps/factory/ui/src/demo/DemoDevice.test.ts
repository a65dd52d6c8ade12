import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ConnectionState, DeviceEvent } from '../api/types';
import { failureText } from '../api/errors';
import { DemoDevice } from './DemoDevice';
import { defaultDemoKeypad, type DemoKeypad } from './keypad';

let demo: DemoDevice;
let events: DeviceEvent[];
let states: ConnectionState[];

async function connected(): Promise<void> {
  const pending = demo.connect();
  await vi.advanceTimersByTimeAsync(200);
  await pending;
  await vi.advanceTimersByTimeAsync(50);
  events.length = 0;
  states.length = 0;
}

const kinds = () => events.map((e) => e.kind);

beforeEach(async () => {
  vi.useFakeTimers();
  demo = new DemoDevice();
  events = [];
  states = [];
  await demo.onDeviceEvent((e) => events.push(e));
  await demo.onConnectionState((s) => states.push(s));
});

afterEach(() => {
  vi.useRealTimers();
});

describe('connection', () => {
  it('reports connecting, then connected after 200 ms, then calib_done 50 ms later', async () => {
    const changed = vi.fn();
    demo.onChange(changed);
    const result = demo.connect('/dev/ignored');
    expect(states).toEqual([{ state: 'connecting', port: 'DEMO' }]);
    await vi.advanceTimersByTimeAsync(199);
    expect(states).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    const info = { port: 'DEMO', firmware: { major: 1, minor: 1, patch: 0 }, serial_number: 'DEMO0001' };
    await expect(result).resolves.toEqual(info);
    expect(states[1]).toEqual({ state: 'connected', info });
    expect(changed).toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(49);
    expect(events).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(events).toEqual([{ kind: 'calib_done' }]);
    await expect(demo.getConnection()).resolves.toEqual(info);
  });

  it('reports an outdated tester that cannot be updated', async () => {
    await expect(demo.firmwareInfo()).resolves.toStrictEqual({
      bundled: { major: 1, minor: 2, patch: 0 },
      update_available: false,
      can_self_update: false,
    });
    await connected();
    await expect(demo.firmwareInfo()).resolves.toStrictEqual({
      bundled: { major: 1, minor: 2, patch: 0 },
      current: { major: 1, minor: 1, patch: 0 },
      update_available: true,
      can_self_update: false,
    });
    await expect(demo.updateFirmware()).rejects.toThrow('The demo device cannot be updated over USB.');
  });

  it('after disconnect: no pending event arrives and tester commands fail', async () => {
    await connected();
    demo.insert();
    await demo.mesStatic();
    await demo.detectRemove();
    await demo.disconnect();
    expect(states).toEqual([{ state: 'disconnected' }]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(events).toEqual([]);
    await expect(demo.getConnection()).resolves.toBeNull();
    expect((await demo.firmwareInfo()).current).toBeUndefined();
    const operations = [
      () => demo.ping(),
      () => demo.setConfig(10, 10),
      () => demo.detectInsert(),
      () => demo.detectRemove(),
      () => demo.mesStatic(),
      () => demo.mesButtonMech(),
      () => demo.mesButtonCap([1]),
    ];
    for (const operation of operations) {
      const error = await operation().catch((e: unknown) => e);
      expect(error).toBeInstanceOf(Error);
      expect((error as Error).message).toBe('demo device is not connected');
      expect(failureText(error)).toBe('Error: demo device is not connected');
    }
    // These work without a connection.
    await expect(demo.idle()).resolves.toBeUndefined();
    await expect(demo.buzOk()).resolves.toBeUndefined();
    expect(demo.lastBuzz).toBe('ok');
    await expect(demo.listPorts()).resolves.toEqual([]);
  });

  it('keeps keypad, faults and inserted state across a disconnect', async () => {
    await connected();
    demo.insert();
    demo.setFault('extraShort', true);
    await demo.disconnect();
    await connected();
    expect(demo.inserted).toBe(true);
    expect(demo.measureStatic().at(-1)).toMatchObject({ pin_a: 23, pin_b: 24, state_a: 'SHORT' });
  });
});

describe('detection', () => {
  it('answers an armed insert 300 ms after the command when the keypad is already in', async () => {
    await connected();
    demo.insert();
    await vi.advanceTimersByTimeAsync(100); // not armed yet: nothing
    expect(events).toEqual([]);
    await demo.detectInsert();
    await vi.advanceTimersByTimeAsync(299);
    expect(events).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(events).toEqual([{ kind: 'insert' }]);
  });

  it('answers 100 ms after the operator inserts, once', async () => {
    await connected();
    await demo.detectInsert();
    await vi.advanceTimersByTimeAsync(1000);
    expect(events).toEqual([]);
    demo.insert();
    await vi.advanceTimersByTimeAsync(99);
    expect(events).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(events).toEqual([{ kind: 'insert' }]);
    demo.remove();
    demo.insert();
    await vi.advanceTimersByTimeAsync(200);
    expect(events).toEqual([{ kind: 'insert' }]);
  });

  it('idle disarms a detection before it is answered', async () => {
    await connected();
    await demo.detectRemove();
    await demo.idle();
    await vi.advanceTimersByTimeAsync(1000);
    expect(events).toEqual([]);
  });

  it('answers remove when the keypad is taken out', async () => {
    await connected();
    demo.insert();
    await demo.detectRemove();
    demo.remove();
    await vi.advanceTimersByTimeAsync(100);
    expect(events).toEqual([{ kind: 'remove' }]);
  });
});

describe('static scan', () => {
  const scan = async () => {
    await demo.mesStatic();
    await vi.advanceTimersByTimeAsync(119);
    expect(events).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    const last = events.pop();
    expect(last?.kind).toBe('static_measure');
    return last?.kind === 'static_measure' ? last.payload.pairs : [];
  };
  const keys = (pairs: { pin_a: number; state_a: string; pin_b: number }[]) =>
    pairs.map((p) => `${p.pin_a}-${p.pin_b} ${p.state_a}`);

  it('reports no pairs while the keypad is out', async () => {
    await connected();
    expect(await scan()).toEqual([]);
  });

  it.each([
    ['no fault', [], ['0-1 LED_A', '22-23 LED_A', '20-21 SHORT']],
    ['ledMissing', ['ledMissing'], ['22-23 LED_A', '20-21 SHORT']],
    ['extraShort', ['extraShort'], ['0-1 LED_A', '22-23 LED_A', '20-21 SHORT', '23-24 SHORT']],
    ['stuckKey', ['stuckKey'], ['0-1 LED_A', '22-23 LED_A', '20-21 SHORT', '6-2 SHORT']],
    ['all three', ['ledMissing', 'extraShort', 'stuckKey'], ['22-23 LED_A', '20-21 SHORT', '23-24 SHORT', '6-2 SHORT']],
  ] as const)('with %s', async (_name, faults, expected) => {
    await connected();
    demo.insert();
    for (const fault of faults) demo.setFault(fault, true);
    const pairs = await scan();
    expect(keys(pairs)).toEqual(expected);
    expect(demo.dut.static).toHaveLength(3); // the keypad itself is not changed
  });

  it('a stuck key replaces a static pair on the same pins', async () => {
    const keypad: DemoKeypad = {
      static: [{ pin_a: 2, state_a: 'LED_A', pin_b: 6, state_b: 'LED_C', vdrop_ab: 90, vdrop_ba: 0 }],
      keys: defaultDemoKeypad.keys,
    };
    await connected();
    demo.setDut(keypad);
    demo.insert();
    demo.setFault('stuckKey', true);
    expect(keys(await scan())).toEqual(['6-2 SHORT']);
  });
});

describe('keys', () => {
  it('taps during a mech scan press and release after 150 ms', async () => {
    await connected();
    demo.insert();
    await demo.mesButtonMech();
    expect(demo.isStreaming).toBe('mech');
    demo.tapKey(0); // key "1": column pin 6, row pin 2
    expect(demo.pressed.has(0)).toBe(true);
    expect(events).toEqual([
      { kind: 'button_mech', payload: { pairs: [{ pin_a: 6, state_a: 'BUT1', pin_b: 2, state_b: 'BUT1', vdrop_ab: 0, vdrop_ba: 0 }] } },
    ]);
    await vi.advanceTimersByTimeAsync(150);
    expect(demo.pressed.has(0)).toBe(false);
    expect(events[1]).toEqual({
      kind: 'button_mech',
      payload: { pairs: [{ pin_a: 6, state_a: 'BUT0', pin_b: 2, state_b: 'BUT0', vdrop_ab: 0, vdrop_ba: 0 }] },
    });
    demo.tapKey(11); // "#": 8 and 5
    expect(events[2]).toMatchObject({ payload: { pairs: [{ pin_a: 8, pin_b: 5 }] } });
  });

  it('a mech key during a cap scan shows pressed for 150 ms and sends nothing', async () => {
    await connected();
    demo.insert();
    await demo.mesButtonCap([1, 2]);
    await vi.advanceTimersByTimeAsync(300);
    expect(events).toEqual([{ kind: 'calib_done' }]);
    events.length = 0;
    demo.tapKey(4);
    expect(demo.pressed.has(4)).toBe(true);
    await vi.advanceTimersByTimeAsync(150);
    expect(demo.pressed.has(4)).toBe(false);
    expect(events).toEqual([]);
  });

  it('touch keys report during a cap scan', async () => {
    await connected();
    demo.setDut({ static: [], keys: [{ label: 'T', contact: { kind: 'touch', pin: 12 } }] });
    demo.insert();
    await demo.mesButtonCap([12]);
    demo.tapKey(0);
    await vi.advanceTimersByTimeAsync(150);
    expect(events.filter((e) => e.kind === 'button_cap')).toEqual([
      { kind: 'button_cap', payload: { pins: [{ pin: 12, state: 'TCH1' }] } },
      { kind: 'button_cap', payload: { pins: [{ pin: 12, state: 'TCH0' }] } },
    ]);
  });

  it('ignores unknown indexes and a keypad that is not inserted', async () => {
    await connected();
    await demo.mesButtonMech();
    demo.setKey(0, true);
    demo.insert();
    demo.setKey(99, true);
    expect(events).toEqual([]);
    expect(demo.pressed.size).toBe(0);
  });

  it('an unknown key uses the first free pins', async () => {
    await connected();
    demo.insert();
    demo.tapUnknownKey(); // no scan running: nothing
    await demo.mesButtonMech();
    demo.tapUnknownKey();
    await vi.advanceTimersByTimeAsync(150);
    // Used: 0, 1, 22, 23, 20, 21 and 2..8; free: 9, 10, ...
    expect(kinds()).toEqual(['button_mech', 'button_mech']);
    expect(events[0]).toMatchObject({ payload: { pairs: [{ pin_a: 9, state_a: 'BUT1', pin_b: 10 }] } });
    expect(events[1]).toMatchObject({ payload: { pairs: [{ pin_a: 9, state_a: 'BUT0', pin_b: 10 }] } });
    events.length = 0;
    await demo.mesButtonCap([]);
    demo.tapUnknownKey();
    expect(events).toEqual([{ kind: 'button_cap', payload: { pins: [{ pin: 9, state: 'TCH1' }] } }]);
  });

  it('a tap cut short by a disconnect does not leave the key held', async () => {
    await connected();
    demo.insert();
    await demo.mesButtonMech();
    demo.tapKey(2);
    await demo.disconnect();
    events.length = 0;
    await vi.advanceTimersByTimeAsync(150);
    expect(demo.pressed.has(2)).toBe(false);
    expect(events).toEqual([]);
  });
});
