// State and inputs of the discovery procedure, which learns a project's key contacts from a
// known-good keypad.
import type { DeviceEvent, MeasurePair } from '../api/types';
import type { Contact, Project } from '../project/types';
import type { Effect } from '../session/types';

export type DiscoveryPhase = 'idle' | 'static' | 'calibrating' | 'buttons' | 'done';

export interface DiscoveryConflict {
  contact: Contact;
  ownerId: string;
}

export interface DiscoveryState {
  phase: DiscoveryPhase;
  /** Touch keys (true) or mechanical keys (false), fixed at start. */
  capacitive: boolean;
  /** The key marker waiting for its key press. */
  current: string | null;
  /** Key markers still to visit, in order. */
  queue: readonly string[];
  /** Key markers already visited, in order. */
  history: readonly string[];
  /** Contacts assigned during this run, in insertion order. */
  assigned: ReadonlyMap<string, Contact>;
  /** A pressed contact that belongs to another marker, waiting for the operator. */
  conflict: DiscoveryConflict | null;
  /** The pairs of this run's static scan. */
  staticPairs: readonly MeasurePair[] | null;
}

export type DiscoveryInput =
  | { type: 'start'; markerIds: readonly string[]; capacitive: boolean }
  | { type: 'device'; event: DeviceEvent }
  | { type: 'timer'; id: string }
  | { type: 'ipcError'; call: string; message: string }
  | { type: 'skip' }
  | { type: 'back' }
  | { type: 'finish' }
  | { type: 'select'; markerId: string }
  | { type: 'acceptConflict' }
  | { type: 'rejectConflict' };

export interface DiscoveryContext {
  /** The open project; read only to find contact owners. */
  project: Project;
}

export interface DiscoveryStep {
  state: DiscoveryState;
  effects: Effect[];
}

export const initialDiscoveryState: DiscoveryState = {
  phase: 'idle',
  capacitive: false,
  current: null,
  queue: [],
  history: [],
  assigned: new Map(),
  conflict: null,
  staticPairs: null,
};

/** The run is going on: static scan, calibration or key presses. */
export function isDiscoveryRunning(state: DiscoveryState): boolean {
  return state.phase === 'static' || state.phase === 'calibrating' || state.phase === 'buttons';
}
