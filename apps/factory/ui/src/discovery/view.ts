// What the Discovery tab shows for a state of the procedure: texts, marker statuses and chips.
import { contactLabel } from '../project/derive';
import type { Marker } from '../project/types';
import type { MarkerStatus } from '../canvas/MarkerCanvas';
import { isDiscoveryRunning, type DiscoveryConflict, type DiscoveryState } from './types';

export const HINT_NOT_CONNECTED = 'Connect the KX40B (or the demo device) to run discovery.';
export const HINT_NO_KEYS = 'Place key markers on the image in the Project tab first.';

export function keyMarkers(markers: readonly Marker[]): Marker[] {
  return markers.filter((m) => m.kind === 'button');
}

function nameOf(markers: readonly Marker[], id: string | null): string | null {
  if (id === null) return null;
  return markers.find((m) => m.id === id)?.name ?? null;
}

export function statusText(state: DiscoveryState, markers: readonly Marker[]): string {
  switch (state.phase) {
    case 'idle':
      return 'Insert a known-good keypad, then start discovery. Each key marker is highlighted in turn: press that key on the keypad.';
    case 'static':
      return 'Scanning LEDs and permanent shorts…';
    case 'calibrating':
      return 'Calibrating capacitive sensing, keep hands away from the keypad…';
    case 'buttons': {
      // A current marker removed from the project meanwhile has no name to ask for.
      const name = nameOf(markers, state.current);
      return name === null ? 'Waiting…' : `Press key “${name}” on the keypad`;
    }
    case 'done':
      return 'Discovery finished. Check the mapping in the list, then save the project.';
  }
}

/** "{n} / {total}" in the key phase: the key being asked for among all key markers. */
export function progressText(state: DiscoveryState, markers: readonly Marker[]): string {
  return `${state.history.length + 1} / ${keyMarkers(markers).length}`;
}

export function markerStatuses(state: DiscoveryState, markers: readonly Marker[]): Record<string, MarkerStatus> {
  const running = isDiscoveryRunning(state);
  const statuses: Record<string, MarkerStatus> = {};
  for (const m of markers) {
    if (m.kind === 'led') statuses[m.id] = 'muted';
    else if (m.id === state.current) statuses[m.id] = 'active';
    else if (state.assigned.has(m.id)) statuses[m.id] = 'ok';
    else if (running && m.contact === null) statuses[m.id] = 'pending';
  }
  return statuses;
}

export interface KeyChip {
  label: string;
  variant: 'filled' | 'outlined';
  color: 'success' | 'default' | 'warning';
}

/** The contact chip of a key row: green when this run assigned it, amber when unmapped. */
export function keyChip(state: DiscoveryState, marker: Marker): KeyChip {
  if (marker.contact === null) return { label: 'unmapped', variant: 'outlined', color: 'warning' };
  return {
    label: contactLabel(marker.contact),
    variant: 'filled',
    color: state.assigned.has(marker.id) ? 'success' : 'default',
  };
}

export function conflictText(conflict: DiscoveryConflict, markers: readonly Marker[], currentId: string | null): string {
  const owner = nameOf(markers, conflict.ownerId) ?? '?';
  const current = nameOf(markers, currentId) ?? '?';
  return `Contact ${contactLabel(conflict.contact)} is already assigned to “${owner}”. Move it to “${current}”?`;
}
