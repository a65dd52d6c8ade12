import { describe, expect, it } from 'vitest';
import type { DeviceEvent, MeasurePair, PinState } from '../api/types';
import type { Contact, Marker, Project } from '../project/types';
import type { Effect } from '../session/types';
import { contactKey, discoveryReducer, findContactOwner, freePins, keyCandidates } from './reducer';
import { initialDiscoveryState, type DiscoveryInput, type DiscoveryState } from './types';

function marker(id: string, kind: 'button' | 'led', contact: Contact | null = null): Marker {
  return { id, kind, name: id, x: 0.5, y: 0.5, contact };
}

function project(markers: Marker[], capacitive = false): Project {
  return {
    schemaVersion: 1,
    meta: { name: '', client: '', operator: '', lot: '', notes: '', createdAt: '', updatedAt: '' },
    config: { sensitivity: 64, buzzer: 100, capacitive, dutTimeoutS: 30, detectAutoSkipMs: 2000 },
    image: null,
    markers,
    reference: { static: [] },
  };
}

function pair(pin_a: number, pin_b: number, state_a: PinState, state_b: PinState = state_a): MeasurePair {
  return { pin_a, state_a, pin_b, state_b, vdrop_ab: 0, vdrop_ba: 0 };
}

const LED = pair(0, 1, 'LED_A', 'LED_C');
const staticScan = (...pairs: MeasurePair[]): DiscoveryInput => ({
  type: 'device',
  event: { kind: 'static_measure', payload: { pairs } },
});
const mech = (...pairs: MeasurePair[]): DiscoveryInput => ({
  type: 'device',
  event: { kind: 'button_mech', payload: { pairs } },
});
const cap = (...pins: [number, PinState][]): DiscoveryInput => ({
  type: 'device',
  event: { kind: 'button_cap', payload: { pins: pins.map(([pin, state]) => ({ pin, state })) } },
});
const press = (a: number, b: number) => mech(pair(a, b, 'BUT1'));
const start = (markerIds: string[], capacitive = false): DiscoveryInput => ({ type: 'start', markerIds, capacitive });

const KEYS = project([marker('K1', 'button'), marker('K2', 'button'), marker('L1', 'led', { kind: 'led', pin_a: 0, pin_b: 1 })]);
const idle: Effect = { type: 'ipc', call: 'idle' };

/** Feeds the inputs one after another; returns the last state and the effects of each step. */
function run(p: Project, inputs: DiscoveryInput[], from: DiscoveryState = initialDiscoveryState) {
  let state = from;
  const steps: Effect[][] = [];
  for (const input of inputs) {
    const step = discoveryReducer(state, input, { project: p });
    state = step.state;
    steps.push(step.effects);
  }
  return { state, steps, last: steps.at(-1) ?? [] };
}

/** A mechanical run over K1, K2 that has reached its first key. */
function atFirstKey(p: Project = KEYS, ids = ['K1', 'K2']) {
  return run(p, [start(ids), staticScan(LED)]).state;
}

describe('discoveryReducer: the worked run', () => {
  it('learns the static reference, assigns K1, then moves the contact to K2 on "Move it here"', () => {
    const { state, steps } = run(KEYS, [
      start(['K1', 'K2']),
      staticScan(LED),
      press(3, 6),
      press(6, 3),
      { type: 'acceptConflict' },
    ]);
    expect(steps[0]).toEqual([idle, { type: 'ipc', call: 'set_config' }, { type: 'ipc', call: 'mes_static' }]);
    expect(steps[1]).toEqual([{ type: 'setStatic', pairs: [LED] }, { type: 'ipc', call: 'mes_button_mech' }]);
    expect(steps[2]).toEqual([{ type: 'assign', markerId: 'K1', contact: { kind: 'mech', pin_a: 3, pin_b: 6 } }]);
    expect(steps[3]).toEqual([]);
    expect(steps[4]).toEqual([
      { type: 'unassign', markerId: 'K1' },
      { type: 'assign', markerId: 'K2', contact: { kind: 'mech', pin_a: 3, pin_b: 6 } },
      idle,
    ]);
    expect(state).toMatchObject({ phase: 'done', current: null, queue: [], history: ['K1', 'K2'], conflict: null });
    expect([...state.assigned]).toEqual([['K2', { kind: 'mech', pin_a: 3, pin_b: 6 }]]);
  });

  it('opens the conflict for K2 naming K1 and keeps K2 current', () => {
    const { state } = run(KEYS, [press(3, 6), press(3, 6)], atFirstKey());
    expect(state.current).toBe('K2');
    expect(state.conflict).toEqual({ contact: { kind: 'mech', pin_a: 3, pin_b: 6 }, ownerId: 'K1' });
  });
});

describe('keyCandidates', () => {
  const mechState: DiscoveryState = { ...initialDiscoveryState, phase: 'buttons', staticPairs: [LED, pair(20, 21, 'SHORT')] };
  const capState: DiscoveryState = { ...mechState, capacitive: true };
  const m = (a: number, b: number) => ({ kind: 'mech', pin_a: a, pin_b: b });

  it.each<[string, DiscoveryState, DiscoveryInput, Contact[]]>([
    ['a BUT1 pair, lower pin first', mechState, mech(pair(9, 4, 'BUT0', 'BUT1')), [m(4, 9) as Contact]],
    ['a BUT1 pair that is also a static pair', mechState, mech(pair(1, 0, 'BUT1'), pair(21, 20, 'BUT1')), []],
    ['released pairs', mechState, mech(pair(3, 6, 'BUT0')), []],
    [
      'a pair on one pin or off the connector',
      mechState,
      mech(pair(5, 5, 'BUT1'), pair(3, 25, 'BUT1'), pair(-1, 3, 'BUT1'), pair(7, 8, 'BUT1')),
      [m(7, 8) as Contact],
    ],
    ['a touch event in a mechanical run', mechState, cap([3, 'TCH1']), []],
    ['touched pins only, on the connector', capState, cap([3, 'TCH0'], [25, 'TCH1'], [-2, 'TCH1'], [24, 'TCH1']), [{ kind: 'touch', pin: 24 }]],
    ['a key pair in a touch run', capState, press(3, 6), []],
  ])('%s', (_name, state, input, expected) => {
    expect(keyCandidates(state, (input as { event: DeviceEvent }).event)).toEqual(expected);
  });

  it('uses only the first valid candidate of an event; a static-only event changes nothing', () => {
    const first = atFirstKey();
    const onlyStatic = run(KEYS, [mech(pair(0, 1, 'BUT1'))], first);
    expect(onlyStatic.state).toBe(first);
    expect(onlyStatic.last).toEqual([]);

    const several = run(KEYS, [mech(pair(4, 4, 'BUT1'), pair(0, 1, 'BUT1'), pair(8, 2, 'BUT1'), pair(3, 6, 'BUT1'))], first);
    expect(several.last).toEqual([{ type: 'assign', markerId: 'K1', contact: { kind: 'mech', pin_a: 2, pin_b: 8 } }]);
    expect([...several.state.assigned.keys()]).toEqual(['K1']);
  });
});

describe('contactKey and findContactOwner', () => {
  it.each<[Contact, Contact, boolean]>([
    [{ kind: 'mech', pin_a: 2, pin_b: 6 }, { kind: 'mech', pin_a: 6, pin_b: 2 }, true],
    [{ kind: 'mech', pin_a: 2, pin_b: 6 }, { kind: 'led', pin_a: 2, pin_b: 6 }, false],
    [{ kind: 'touch', pin: 2 }, { kind: 'touch', pin: 2 }, true],
    [{ kind: 'touch', pin: 12 }, { kind: 'mech', pin_a: 1, pin_b: 2 }, false],
  ])('%j and %j are the same contact: %s', (a, b, same) => {
    expect(contactKey(a) === contactKey(b)).toBe(same);
  });

  it('prefers this run’s assignment, skips the current marker and markers reassigned in this run', () => {
    const c: Contact = { kind: 'mech', pin_a: 3, pin_b: 6 };
    const p = project([marker('A', 'button', c), marker('B', 'button', { kind: 'mech', pin_a: 6, pin_b: 3 }), marker('C', 'button')]);
    const base = { ...initialDiscoveryState, phase: 'buttons' as const };
    expect(findContactOwner(p, base, c, 'C')).toBe('A');
    expect(findContactOwner(p, base, c, 'A')).toBe('B');
    // A's contact was replaced in this run, so the project's old value no longer counts.
    const reassigned = { ...base, assigned: new Map<string, Contact>([['A', { kind: 'mech', pin_a: 9, pin_b: 10 }]]) };
    expect(findContactOwner(p, reassigned, c, 'C')).toBe('B');
    const givenToC = { ...base, assigned: new Map<string, Contact>([['B', { kind: 'mech', pin_a: 1, pin_b: 2 }], ['C', c]]) };
    expect(findContactOwner(p, givenToC, c, 'B')).toBe('C');
    expect(findContactOwner(p, givenToC, c, 'C')).toBe('A');
  });
});

describe('discoveryReducer: conflicts', () => {
  it('re-assigns the current key’s own contact without a dialog', () => {
    const { state, last } = run(KEYS, [press(3, 6), { type: 'back' }, press(3, 6)], atFirstKey());
    expect(state.conflict).toBeNull();
    expect(last).toEqual([{ type: 'assign', markerId: 'K1', contact: { kind: 'mech', pin_a: 3, pin_b: 6 } }]);
    expect(state.current).toBe('K2');
  });

  it('names a marker that held the contact before the run and clears it on accept', () => {
    const p = project([marker('K1', 'button'), marker('OLD', 'button', { kind: 'mech', pin_a: 6, pin_b: 3 })]);
    const opened = run(p, [start(['K1', 'OLD']), staticScan(LED), press(3, 6)]);
    expect(opened.state.conflict).toEqual({ contact: { kind: 'mech', pin_a: 3, pin_b: 6 }, ownerId: 'OLD' });
    const accepted = run(p, [{ type: 'acceptConflict' }], opened.state);
    expect(accepted.last).toEqual([
      { type: 'unassign', markerId: 'OLD' },
      { type: 'assign', markerId: 'K1', contact: { kind: 'mech', pin_a: 3, pin_b: 6 } },
    ]);
    expect(accepted.state.current).toBe('OLD');
  });

  it('"Keep, press another key" closes the dialog; presses are ignored while it is open, judged afresh after', () => {
    const opened = run(KEYS, [press(3, 6), press(3, 6)], atFirstKey()).state;
    const whileOpen = run(KEYS, [press(4, 7)], opened);
    expect(whileOpen.state).toBe(opened);
    const kept = run(KEYS, [{ type: 'rejectConflict' }], opened);
    expect(kept.state).toMatchObject({ conflict: null, current: 'K2' });
    expect(kept.last).toEqual([]);
    expect(run(KEYS, [{ type: 'acceptConflict' }], kept.state).last).toEqual([]);
    const next = run(KEYS, [press(4, 7)], kept.state);
    expect(next.last).toEqual([{ type: 'assign', markerId: 'K2', contact: { kind: 'mech', pin_a: 4, pin_b: 7 } }, idle]);
  });
});

describe('discoveryReducer: moving between keys', () => {
  const three = project(['K1', 'K2', 'K3'].map((id) => marker(id, 'button')));
  const first = () => atFirstKey(three, ['K1', 'K2', 'K3']);

  it('ignores back at the first key; back after two keys returns to the second', () => {
    const atFirst = first();
    expect(run(three, [{ type: 'back' }], atFirst).state).toBe(atFirst);
    const atThird = run(three, [{ type: 'skip' }, press(3, 6)], first()).state;
    expect(atThird).toMatchObject({ current: 'K3', history: ['K1', 'K2'], queue: [] });
    const back = run(three, [{ type: 'back' }], atThird);
    expect(back.state).toMatchObject({ current: 'K2', history: ['K1'], queue: ['K3'] });
    expect(back.last).toEqual([]);
    // The assignment of K2 stays.
    expect([...back.state.assigned.keys()]).toEqual(['K2']);
  });

  it('select takes a key out of history or queue and puts the current one in front of the queue', () => {
    const atSecond = run(three, [{ type: 'skip' }], first()).state;
    expect(run(three, [{ type: 'select', markerId: 'K1' }], atSecond).state).toMatchObject({
      current: 'K1',
      history: [],
      queue: ['K2', 'K3'],
    });
    expect(run(three, [{ type: 'select', markerId: 'K3' }], atSecond).state).toMatchObject({
      current: 'K3',
      history: ['K1'],
      queue: ['K2'],
    });
    expect(run(three, [{ type: 'select', markerId: 'K2' }], atSecond).state).toBe(atSecond);
  });

  it('skip past the last key finishes the run and sends idle', () => {
    const { state, last } = run(three, [{ type: 'skip' }, { type: 'skip' }, { type: 'skip' }], first());
    expect(state).toMatchObject({ phase: 'done', current: null, history: ['K1', 'K2', 'K3'] });
    expect(state.assigned.size).toBe(0);
    expect(last).toEqual([idle]);
  });

  it('assigns to a key marker removed from the project while it is current', () => {
    const removed = project([marker('K2', 'button')]);
    const { last } = run(removed, [press(3, 6)], atFirstKey());
    expect(last).toEqual([{ type: 'assign', markerId: 'K1', contact: { kind: 'mech', pin_a: 3, pin_b: 6 } }]);
  });
});

describe('discoveryReducer: touch keys and calibration', () => {
  const touch = project([marker('T1', 'button')], true);
  const calibrating = () => run(touch, [start(['T1'], true), staticScan(LED, pair(20, 21, 'SHORT'))]);

  it('scans the free pins and waits for calibration', () => {
    const { state, last } = calibrating();
    expect(state.phase).toBe('calibrating');
    expect(last).toEqual([
      { type: 'setStatic', pairs: [LED, pair(20, 21, 'SHORT')] },
      { type: 'ipc', call: 'mes_button_cap', pins: [2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 22, 23, 24] },
      { type: 'timer', id: 'calib', ms: 5000 },
    ]);
  });

  it.each<[string, DiscoveryInput, Effect[]]>([
    ['calib_done', { type: 'device', event: { kind: 'calib_done' } }, [{ type: 'cancelTimer', id: 'calib' }]],
    [
      'the calibration timer',
      { type: 'timer', id: 'calib' },
      [
        { type: 'cancelTimer', id: 'calib' },
        { type: 'notify', message: 'No calibration acknowledge from the device, continuing', severity: 'warning' },
      ],
    ],
  ])('%s moves on to the first key', (_name, input, effects) => {
    const { state, last } = run(touch, [input], calibrating().state);
    expect(state).toMatchObject({ phase: 'buttons', current: 'T1' });
    expect(last).toEqual(effects);
    // Key presses before calibration ended were not taken; after it they are.
    expect(run(touch, [cap([4, 'TCH1'])], state).last).toEqual([
      { type: 'assign', markerId: 'T1', contact: { kind: 'touch', pin: 4 } },
      idle,
    ]);
  });

  it('a static scan over all 25 pins asks for a key scan over no pin', () => {
    const everyPin = [...Array.from({ length: 12 }, (_, i) => pair(2 * i, 2 * i + 1, 'SHORT')), pair(24, 0, 'COM')];
    expect(freePins(everyPin)).toEqual([]);
    const { last } = run(touch, [start(['T1'], true), staticScan(...everyPin)]);
    expect(last[1]).toEqual({ type: 'ipc', call: 'mes_button_cap', pins: [] });
  });

  it('finish during calibration cancels the timer, sends idle and is done', () => {
    const { state, last } = run(touch, [{ type: 'finish' }], calibrating().state);
    expect(state.phase).toBe('done');
    expect(last).toEqual([{ type: 'cancelTimer', id: 'calib' }, idle]);
  });
});

describe('discoveryReducer: stops and restarts', () => {
  it('a failed command stops the run with one notice, keeping what was learnt', () => {
    const assigned = run(KEYS, [press(3, 6)], atFirstKey()).state;
    const stopped = run(KEYS, [{ type: 'ipcError', call: 'connection', message: 'device disconnected' }], assigned);
    expect(stopped.state).toMatchObject({ phase: 'idle', current: null, history: ['K1'], queue: [], staticPairs: [LED] });
    expect([...stopped.state.assigned.keys()]).toEqual(['K1']);
    expect(stopped.last).toEqual([
      { type: 'cancelTimer', id: 'calib' },
      idle,
      { type: 'notify', message: 'Discovery stopped: connection failed (device disconnected)', severity: 'error' },
    ]);
    // The stop's own idle failing afterwards shows nothing more.
    const again = run(KEYS, [{ type: 'ipcError', call: 'idle', message: 'device is not connected' }], stopped.state);
    expect(again.state).toBe(stopped.state);
    expect(again.last).toEqual([]);
  });

  it('an ipcError after the run finished still switches to idle with the notice', () => {
    const done = run(KEYS, [{ type: 'finish' }], atFirstKey()).state;
    expect(done.phase).toBe('done');
    const { state, last } = run(KEYS, [{ type: 'ipcError', call: 'idle', message: 'boom' }], done);
    expect(state.phase).toBe('idle');
    expect(last.at(-1)).toEqual({ type: 'notify', message: 'Discovery stopped: idle failed (boom)', severity: 'error' });
  });

  it.each([
    ['a pin off the connector', pair(3, 25, 'SHORT')],
    ['a negative pin', pair(-1, 3, 'SHORT')],
    ['a pair on one pin', pair(7, 7, 'SHORT')],
  ])('stops without touching the reference when the static scan reports %s', (_name, bad) => {
    const { state, last } = run(KEYS, [start(['K1']), staticScan(LED, bad)]);
    expect(state.phase).toBe('idle');
    expect(last).toEqual([
      { type: 'cancelTimer', id: 'calib' },
      idle,
      { type: 'notify', message: 'Discovery stopped: the static scan reported an invalid pin pair', severity: 'error' },
    ]);
  });

  it('ignores everything but start while idle, and key input while done; start begins afresh', () => {
    for (const input of [press(3, 6), { type: 'skip' }, { type: 'finish' }, staticScan(LED)] as DiscoveryInput[]) {
      expect(run(KEYS, [input]).state).toBe(initialDiscoveryState);
    }
    const done = run(KEYS, [press(3, 6), press(4, 7)], atFirstKey()).state;
    expect(done.phase).toBe('done');
    for (const input of [press(5, 8), { type: 'back' }, { type: 'select', markerId: 'K1' }] as DiscoveryInput[]) {
      expect(run(KEYS, [input], done).state).toBe(done);
    }
    const restarted = run(KEYS, [start(['K2'])], done).state;
    expect(restarted).toMatchObject({ phase: 'static', queue: ['K2'], history: [], staticPairs: null, current: null });
    expect(restarted.assigned.size).toBe(0);
  });

  it('in the static phase only a static scan counts', () => {
    const scanning = run(KEYS, [start(['K1'])]).state;
    for (const input of [press(3, 6), { type: 'timer', id: 'calib' }, { type: 'skip' }] as DiscoveryInput[]) {
      expect(run(KEYS, [input], scanning).state).toBe(scanning);
    }
  });
});
