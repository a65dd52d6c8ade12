// The web view's local storage, which may be missing or refuse access (private modes, policies,
// a full disk). Reading tells "absent" apart from "cannot be read"; writing never throws.

/** The storage could not be read at all. */
export const UNREADABLE: unique symbol = Symbol('unreadable storage');

export type StoredValue = string | null | typeof UNREADABLE;

function storage(): Storage | null {
  // The property itself throws where access is denied.
  return typeof window === 'undefined' ? null : window.localStorage ?? null;
}

/** The stored text, null when the key is absent, or `UNREADABLE`. */
export function readStorage(key: string): StoredValue {
  try {
    const store = storage();
    return store ? store.getItem(key) : UNREADABLE;
  } catch {
    return UNREADABLE;
  }
}

/** Stores `value` under `key`; false when the storage refused it. */
export function writeStorage(key: string, value: string): boolean {
  try {
    const store = storage();
    if (!store) return false;
    store.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}
