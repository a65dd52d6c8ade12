// The discovery procedure as a pure reducer: the static scan becomes the project's reference,
// then each key marker in turn gets the first key contact the tester reports as pressed.
import type { DeviceEvent, MeasurePair } from '../api/types';
import { isValidPair, isValidPin, PIN_COUNT, pairKey } from '../pins/pins';
import { contactKey } from '../project/derive';
import type { Contact, Project } from '../project/types';
import { CALIB_TIMEOUT_MS, NO_CALIB_ACK } from '../session/sessionReducer';
import type { Effect } from '../session/types';
import type { DiscoveryContext, DiscoveryInput, DiscoveryState, DiscoveryStep } from './types';
import { initialDiscoveryState } from './types';

export const CALIB_TIMER = 'calib';

export const BAD_STATIC_PAIR = 'Discovery stopped: the static scan reported an invalid pin pair';

export { contactKey };

/** The connector pins, ascending, that no pair uses. */
export function freePins(pairs: readonly MeasurePair[]): number[] {
  const used = new Set(pairs.flatMap((p) => [p.pin_a, p.pin_b]));
  return Array.from({ length: PIN_COUNT }, (_, pin) => pin).filter((pin) => !used.has(pin));
}

/**
 * The pressed contacts an event reports for the run's key type, in the event's order. A pair of
 * the static scan is an LED or a short, never a key; a pin outside the connector or a pair on
 * one pin cannot be stored in a project, so neither becomes a candidate.
 */
export function keyCandidates(state: DiscoveryState, event: DeviceEvent): Contact[] {
  if (!state.capacitive && event.kind === 'button_mech') {
    const staticKeys = new Set((state.staticPairs ?? []).map((p) => pairKey(p.pin_a, p.pin_b)));
    return event.payload.pairs
      .filter((p) => p.state_a === 'BUT1' || p.state_b === 'BUT1')
      .filter(isValidPair)
      .filter((p) => !staticKeys.has(pairKey(p.pin_a, p.pin_b)))
      .map((p) => ({ kind: 'mech', pin_a: Math.min(p.pin_a, p.pin_b), pin_b: Math.max(p.pin_a, p.pin_b) }));
  }
  if (state.capacitive && event.kind === 'button_cap') {
    return event.payload.pins
      .filter((p) => p.state === 'TCH1' && isValidPin(p.pin))
      .map((p) => ({ kind: 'touch', pin: p.pin }));
  }
  return [];
}

/** The marker that holds the contact already: one given it in this run first, then the project's. */
export function findContactOwner(
  project: Project,
  state: DiscoveryState,
  contact: Contact,
  currentId: string | null,
): string | null {
  const key = contactKey(contact);
  for (const [id, held] of state.assigned) {
    if (id !== currentId && contactKey(held) === key) return id;
  }
  const owner = project.markers.find(
    (m) => m.id !== currentId && m.contact !== null && !state.assigned.has(m.id) && contactKey(m.contact) === key,
  );
  return owner ? owner.id : null;
}

function advance(state: DiscoveryState, effects: Effect[] = []): DiscoveryStep {
  const history = state.current !== null ? [...state.history, state.current] : state.history;
  const [next, ...queue] = state.queue;
  if (next === undefined) {
    return {
      state: { ...state, phase: 'done', history, current: null, queue: [], conflict: null },
      effects: [...effects, { type: 'ipc', call: 'idle' }],
    };
  }
  return { state: { ...state, history, current: next, queue, conflict: null }, effects };
}

function stop(state: DiscoveryState, phase: 'idle' | 'done', extra: Effect[] = []): DiscoveryStep {
  return {
    state: { ...state, phase, current: null, conflict: null },
    effects: [{ type: 'cancelTimer', id: CALIB_TIMER }, { type: 'ipc', call: 'idle' }, ...extra],
  };
}

function assignToCurrent(state: DiscoveryState, contact: Contact, ownerId: string | null): DiscoveryStep {
  const current = state.current;
  if (current === null) return { state, effects: [] };
  const effects: Effect[] = [];
  const assigned = new Map(state.assigned);
  if (ownerId !== null) {
    effects.push({ type: 'unassign', markerId: ownerId });
    assigned.delete(ownerId);
  }
  effects.push({ type: 'assign', markerId: current, contact });
  assigned.set(current, contact);
  return advance({ ...state, assigned }, effects);
}

function ignored(state: DiscoveryState): DiscoveryStep {
  return { state, effects: [] };
}

function onStaticScan(state: DiscoveryState, pairs: readonly MeasurePair[]): DiscoveryStep {
  // A pin the connector does not have would make the project unloadable, and a pair on one pin
  // is no connection: neither goes into the reference.
  if (!pairs.every(isValidPair)) {
    return stop(state, 'idle', [{ type: 'notify', message: BAD_STATIC_PAIR, severity: 'error' }]);
  }
  const scanned: DiscoveryState = { ...state, staticPairs: pairs };
  const setStatic: Effect = { type: 'setStatic', pairs: [...pairs] };
  if (state.capacitive) {
    return {
      state: { ...scanned, phase: 'calibrating' },
      effects: [
        setStatic,
        { type: 'ipc', call: 'mes_button_cap', pins: freePins(pairs) },
        { type: 'timer', id: CALIB_TIMER, ms: CALIB_TIMEOUT_MS },
      ],
    };
  }
  return advance({ ...scanned, phase: 'buttons' }, [setStatic, { type: 'ipc', call: 'mes_button_mech' }]);
}

function onButtons(state: DiscoveryState, input: DiscoveryInput, project: Project): DiscoveryStep {
  switch (input.type) {
    case 'skip':
      return advance(state);
    case 'back': {
      const last = state.history.at(-1);
      if (last === undefined) return ignored(state);
      return {
        state: {
          ...state,
          current: last,
          queue: state.current !== null ? [state.current, ...state.queue] : state.queue,
          history: state.history.slice(0, -1),
          conflict: null,
        },
        effects: [],
      };
    }
    case 'select': {
      const id = input.markerId;
      if (id === state.current) return ignored(state);
      const queue = state.current !== null ? [state.current, ...state.queue] : [...state.queue];
      return {
        state: {
          ...state,
          current: id,
          queue: queue.filter((q) => q !== id),
          history: state.history.filter((h) => h !== id),
          conflict: null,
        },
        effects: [],
      };
    }
    case 'acceptConflict':
      if (state.conflict === null) return ignored(state);
      return assignToCurrent(state, state.conflict.contact, state.conflict.ownerId);
    case 'rejectConflict':
      return { state: { ...state, conflict: null }, effects: [] };
    case 'device': {
      if (state.current === null || state.conflict !== null) return ignored(state);
      const contact = keyCandidates(state, input.event)[0];
      if (contact === undefined) return ignored(state);
      const ownerId = findContactOwner(project, state, contact, state.current);
      if (ownerId !== null) return { state: { ...state, conflict: { contact, ownerId } }, effects: [] };
      return assignToCurrent(state, contact, null);
    }
    default:
      return ignored(state);
  }
}

export function discoveryReducer(
  state: DiscoveryState,
  input: DiscoveryInput,
  { project }: DiscoveryContext,
): DiscoveryStep {
  if (input.type === 'start') {
    return {
      state: { ...initialDiscoveryState, phase: 'static', capacitive: input.capacitive, queue: [...input.markerIds] },
      effects: [
        { type: 'ipc', call: 'idle' },
        { type: 'ipc', call: 'set_config' },
        { type: 'ipc', call: 'mes_static' },
      ],
    };
  }
  if (state.phase === 'idle') return ignored(state);
  if (input.type === 'finish') return stop(state, 'done');
  if (input.type === 'ipcError') {
    return stop(state, 'idle', [
      { type: 'notify', message: `Discovery stopped: ${input.call} failed (${input.message})`, severity: 'error' },
    ]);
  }
  switch (state.phase) {
    case 'static':
      if (input.type === 'device' && input.event.kind === 'static_measure') {
        return onStaticScan(state, input.event.payload.pairs);
      }
      return ignored(state);
    case 'calibrating': {
      const timedOut = input.type === 'timer';
      if (!timedOut && !(input.type === 'device' && input.event.kind === 'calib_done')) return ignored(state);
      const effects: Effect[] = [{ type: 'cancelTimer', id: CALIB_TIMER }];
      if (timedOut) effects.push({ type: 'notify', message: NO_CALIB_ACK, severity: 'warning' });
      return advance({ ...state, phase: 'buttons' }, effects);
    }
    case 'buttons':
      return onButtons(state, input, project);
    default:
      return ignored(state);
  }
}
