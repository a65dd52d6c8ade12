import { describe, expect, it } from 'vitest';
import type { Contact, Marker } from '../project/types';
import { initialDiscoveryState, type DiscoveryState } from './types';
import { conflictText, keyChip, markerStatuses, progressText, statusText } from './view';

const mech = (pin_a: number, pin_b: number): Contact => ({ kind: 'mech', pin_a, pin_b });
const markers: Marker[] = [
  { id: 'k1', kind: 'button', name: 'K1', x: 0, y: 0, contact: null },
  { id: 'k2', kind: 'button', name: 'Enter', x: 0, y: 0, contact: mech(9, 4) },
  { id: 'l1', kind: 'led', name: 'PWR', x: 0, y: 0, contact: { kind: 'led', pin_a: 0, pin_b: 1 } },
  { id: 'k3', kind: 'button', name: 'K3', x: 0, y: 0, contact: null },
];
const state = (patch: Partial<DiscoveryState>): DiscoveryState => ({ ...initialDiscoveryState, ...patch });

describe('statusText', () => {
  it.each<[Partial<DiscoveryState>, string]>([
    [
      { phase: 'idle' },
      'Insert a known-good keypad, then start discovery. Each key marker is highlighted in turn: press that key on the keypad.',
    ],
    [{ phase: 'static' }, 'Scanning LEDs and permanent shorts…'],
    [{ phase: 'calibrating' }, 'Calibrating capacitive sensing, keep hands away from the keypad…'],
    [{ phase: 'buttons', current: 'k2' }, 'Press key “Enter” on the keypad'],
    [{ phase: 'buttons', current: null }, 'Waiting…'],
    [{ phase: 'buttons', current: 'removed' }, 'Waiting…'],
    [{ phase: 'done' }, 'Discovery finished. Check the mapping in the list, then save the project.'],
  ])('%j', (patch, text) => {
    expect(statusText(state(patch), markers)).toBe(text);
  });

  it('counts the asked key among all key markers', () => {
    expect(progressText(state({ phase: 'buttons', current: 'k3', history: ['k1', 'k2'] }), markers)).toBe('3 / 3');
  });
});

describe('conflictText', () => {
  it('names the contact by its label and both markers, "?" for one that is gone', () => {
    expect(conflictText({ contact: mech(3, 6), ownerId: 'k1' }, markers, 'k2')).toBe(
      'Contact 4-7 is already assigned to “K1”. Move it to “Enter”?',
    );
    expect(conflictText({ contact: { kind: 'touch', pin: 0 }, ownerId: 'gone' }, markers, null)).toBe(
      'Contact pin 1 is already assigned to “?”. Move it to “?”?',
    );
  });
});

describe('marker statuses and key chips', () => {
  it('mutes LEDs, marks the current key, this run’s keys and, while running, the unmapped ones', () => {
    const assigned = new Map([['k2', mech(4, 9)]]);
    expect(markerStatuses(state({ phase: 'buttons', current: 'k3', assigned }), markers)).toEqual({
      k1: 'pending',
      k2: 'ok',
      l1: 'muted',
      k3: 'active',
    });
    expect(markerStatuses(state({ phase: 'done', assigned }), markers)).toEqual({ k2: 'ok', l1: 'muted' });
  });

  it('shows a green chip for a contact of this run, neutral for an older one, amber when unmapped', () => {
    const run = state({ phase: 'done', assigned: new Map([['k2', mech(4, 9)]]) });
    expect(keyChip(run, markers[1]!)).toEqual({ label: '10-5', variant: 'filled', color: 'success' });
    expect(keyChip(initialDiscoveryState, markers[1]!)).toEqual({ label: '10-5', variant: 'filled', color: 'default' });
    expect(keyChip(run, markers[0]!)).toEqual({ label: 'unmapped', variant: 'outlined', color: 'warning' });
  });
});
