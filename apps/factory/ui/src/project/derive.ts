// Views and helpers computed from the project: the test reference, contact labels, marker names
// and ids, and the warnings of the Project tab.
import { pairKey } from '../pins/pins';
import type { Contact, Marker, MarkerKind, Project, Reference } from './types';

/** What the test procedures check against; recomputed whenever the project changes. */
export function deriveReference(project: Project): Reference {
  const reference: Reference = {
    static: project.reference.static,
    staticKeys: new Set(project.reference.static.map((p) => pairKey(p.pin_a, p.pin_b))),
    mech: [],
    touch: [],
    leds: [],
  };
  // The contact's kind decides the list, not the marker's.
  for (const { id: markerId, name, contact } of project.markers) {
    if (contact === null) continue;
    if (contact.kind === 'touch') reference.touch.push({ markerId, name, pin: contact.pin });
    else (contact.kind === 'mech' ? reference.mech : reference.leds).push({ markerId, name, pin_a: contact.pin_a, pin_b: contact.pin_b });
  }
  return reference;
}

/** The contact as the operator reads it: 1-based pins, a pair in its stored order. */
export function contactLabel(contact: Contact | null): string {
  if (contact === null) return '—';
  if (contact.kind === 'touch') return `pin ${contact.pin + 1}`;
  return `${contact.pin_a + 1}-${contact.pin_b + 1}`;
}

/** "B{n}" or "L{n}" with the smallest n that no marker of either kind bears. */
export function nextMarkerName(markers: readonly Marker[], kind: MarkerKind): string {
  const prefix = kind === 'button' ? 'B' : 'L';
  const taken = new Set(markers.map((m) => m.name));
  let n = 1;
  while (taken.has(`${prefix}${n}`)) n += 1;
  return `${prefix}${n}`;
}

/** A new marker id: a random UUID where the platform has one, else time and randomness in base 36. */
export function newMarkerId(): string {
  const source = globalThis.crypto;
  if (source && typeof source.randomUUID === 'function') return source.randomUUID();
  return `m${Date.now().toString(36)}${Math.random().toString(36).slice(2, 8)}`;
}

/** A contact's identity: two contacts are the same when these are equal. A key and an LED on the same two pins differ. */
export function contactKey(contact: Contact): string {
  return contact.kind === 'touch' ? `touch:${contact.pin}` : `${contact.kind}:${pairKey(contact.pin_a, contact.pin_b)}`;
}

function groupsOfMany<T>(items: readonly T[], keyOf: (item: T) => string | null): T[][] {
  const groups = new Map<string, T[]>();
  for (const item of items) {
    const key = keyOf(item);
    if (key === null) continue;
    const group = groups.get(key);
    if (group) group.push(item);
    else groups.set(key, [item]);
  }
  return [...groups.values()].filter((group) => group.length > 1);
}

/** The warnings shown on the Project tab, in their fixed order. */
export function projectWarnings(project: Project): string[] {
  const { markers } = project;
  const warnings: string[] = [];
  const buttons = markers.filter((m) => m.kind === 'button');
  if (project.image === null) warnings.push('No membrane image loaded.');
  if (buttons.length === 0) warnings.push('No button markers placed.');

  const unmapped = markers.filter((m) => m.contact === null);
  if (unmapped.length > 0) {
    warnings.push(`${unmapped.length} marker(s) not mapped to a contact: ${unmapped.map((m) => m.name).join(', ')}.`);
  }

  const duplicateNames = groupsOfMany(markers, (m) => m.name).map((group) => group[0]!.name);
  if (duplicateNames.length > 0) warnings.push(`Duplicate marker names: ${duplicateNames.join(', ')}.`);

  for (const group of groupsOfMany(markers, (m) => (m.contact ? contactKey(m.contact) : null))) {
    warnings.push(`Markers share the same contact: ${group.map((m) => m.name).join(', ')}.`);
  }

  const mechButtons = buttons.filter((m) => m.contact?.kind === 'mech').length;
  const touchButtons = buttons.filter((m) => m.contact?.kind === 'touch').length;
  if (project.config.capacitive && mechButtons > 0) {
    warnings.push(`Capacitive mode is on but ${mechButtons} button(s) have mechanical contacts (they will not be tested).`);
  }
  if (!project.config.capacitive && touchButtons > 0) {
    warnings.push(`Capacitive mode is off but ${touchButtons} button(s) have touch contacts (they will not be tested).`);
  }
  if (project.reference.static.length === 0 && markers.some((m) => m.kind === 'led')) {
    warnings.push('LED markers exist but no static reference has been scanned.');
  }
  return warnings;
}
