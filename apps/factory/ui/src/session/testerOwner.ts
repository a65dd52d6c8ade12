// One procedure at a time owns the tester: the test series, discovery or the Project tab's
// reference scan. Two of them at once would answer each other's tester events and trip the
// tester's one-request rule. A claim gives its procedure a scope of the shared command queue;
// this module refuses a claim while another holds the tester, and tells the UI who holds it so
// that the other start controls can be disabled with the reason.
import { useSyncExternalStore } from 'react';
import type { DeviceBackend } from '../api/backend';
import { commandQueue, scopedBackend, type CommandQueue } from '../api/queue';
import { ListenerSet } from '../util/listenerSet';

export type TesterOwner = 'series' | 'discovery' | 'scan';

/** Why a procedure cannot start while `owner` holds the tester. */
export const TESTER_BUSY_REASON: Readonly<Record<TesterOwner, string>> = {
  series: 'End the running series first',
  discovery: 'Finish the running discovery first',
  scan: 'Wait for the static reference scan to end',
};

export interface TesterClaim {
  readonly owner: TesterOwner;
  /** `backend` with its tester commands sent through this claim's scope. */
  backend(backend: DeviceBackend): DeviceBackend;
  /** True until `release`. */
  readonly held: boolean;
  /** Drops the claim's unsent commands and frees the tester; later calls do nothing. */
  release(): void;
}

export interface TesterOwnership {
  /** The tester for `owner`, or null while another holds it; `refused` then gets the reason. */
  claim(owner: TesterOwner, refused?: (reason: string) => void): TesterClaim | null;
  current(): TesterOwner | null;
  subscribe(listener: () => void): () => void;
}

export function createTesterOwnership(queue: CommandQueue = commandQueue): TesterOwnership {
  const listeners = new ListenerSet<void>();
  let holder: TesterOwner | null = null;
  const current = () => holder;

  return {
    current,
    subscribe: (listener) => listeners.on(listener),
    claim(owner, refused) {
      if (holder !== null) {
        refused?.(TESTER_BUSY_REASON[holder]);
        return null;
      }
      holder = owner;
      const scope = queue.scope();
      const scoped = new WeakMap<DeviceBackend, DeviceBackend>();
      let held = true;
      listeners.emit();
      return {
        owner,
        get held() {
          return held;
        },
        backend(backend) {
          let wrapped = scoped.get(backend);
          if (!wrapped) {
            wrapped = scopedBackend(backend, scope);
            scoped.set(backend, wrapped);
          }
          return wrapped;
        },
        release() {
          if (!held) return;
          held = false;
          // Only the holder has a claim that is still held.
          holder = null;
          scope.end();
          listeners.emit();
        },
      };
    },
  };
}

/** The application's one tester, behind the shared command queue. */
export const testerOwnership = createTesterOwnership();

/** Who holds the tester now, re-rendering when that changes. */
export function useTesterOwner(ownership: TesterOwnership = testerOwnership): TesterOwner | null {
  return useSyncExternalStore(ownership.subscribe, ownership.current);
}
