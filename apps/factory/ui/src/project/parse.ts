// Loading a project file: the checks in their fixed order (the first failure is the message),
// then a lenient normalisation that fills defaults, clamps ranges and drops unknown keys.
import type { MeasurePair, PinState } from '../api/types';
import { isValidPin } from '../pins/pins';
import { clamp } from '../util/clamp';
import { DEFAULT_CONFIG, SCHEMA_VERSION } from './document';
import type { Contact, Marker, MarkerKind, Project, ProjectConfig, ProjectImage, ProjectMeta } from './types';

export type ParseResult = { ok: true; project: Project } | { ok: false; error: string };

type Json = Record<string, unknown>;

function isObject(value: unknown): value is Json {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// A JSON number too large for a double reads as an infinity: that is not a number here.
function isNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

/** The value as the schemaVersion message shows it. */
function valueText(value: unknown): string {
  if (value === undefined) return 'undefined';
  if (value === null) return 'null';
  if (Array.isArray(value)) return value.map(valueText).join(',');
  if (typeof value === 'object') return '[object Object]';
  return String(value);
}

function checkContact(raw: unknown, label: string): { contact: Contact | null } | { error: string } {
  if (raw === undefined || raw === null) return { contact: null };
  if (!isObject(raw)) return { error: `${label}: contact must be an object` };
  if (raw.kind === 'mech' || raw.kind === 'led') {
    const { pin_a: a, pin_b: b } = raw;
    if (!isValidPin(a) || !isValidPin(b) || a === b) return { error: `${label}: invalid contact pins` };
    return { contact: { kind: raw.kind, pin_a: Math.min(a, b), pin_b: Math.max(a, b) } };
  }
  if (raw.kind === 'touch') {
    if (!isValidPin(raw.pin)) return { error: `${label}: invalid touch pin` };
    return { contact: { kind: 'touch', pin: raw.pin } };
  }
  return { error: `${label}: unknown contact kind` };
}

function checkMarker(raw: unknown, n: number): { marker: Marker } | { error: string } {
  const label = `marker #${n}`;
  if (!isObject(raw) || typeof raw.id !== 'string' || typeof raw.name !== 'string' || !isNumber(raw.x) || !isNumber(raw.y)) {
    return { error: `${label}: invalid marker` };
  }
  if (raw.kind !== 'button' && raw.kind !== 'led') return { error: `${label}: invalid kind` };
  const kind: MarkerKind = raw.kind;
  const checked = checkContact(raw.contact, label);
  if ('error' in checked) return checked;
  const { contact } = checked;
  if (contact && (kind === 'led') !== (contact.kind === 'led')) {
    return { error: `${label}: contact kind does not match marker kind` };
  }
  return { marker: { id: raw.id, kind, name: raw.name, x: clamp(raw.x, 0, 1), y: clamp(raw.y, 0, 1), contact } };
}

function checkStatic(raw: unknown, n: number): { pair: MeasurePair } | { error: string } {
  if (
    !isObject(raw) ||
    !isValidPin(raw.pin_a) ||
    !isValidPin(raw.pin_b) ||
    typeof raw.state_a !== 'string' ||
    typeof raw.state_b !== 'string'
  ) {
    return { error: `reference.static #${n}: invalid pin pair` };
  }
  // Loaded entries are written in this key order; any state text is kept as it is.
  return {
    pair: {
      pin_a: raw.pin_a,
      pin_b: raw.pin_b,
      state_a: raw.state_a as PinState,
      state_b: raw.state_b as PinState,
      vdrop_ab: isNumber(raw.vdrop_ab) ? raw.vdrop_ab : 0,
      vdrop_ba: isNumber(raw.vdrop_ba) ? raw.vdrop_ba : 0,
    },
  };
}

function normaliseMeta(raw: unknown, now: Date): ProjectMeta {
  const meta = isObject(raw) ? raw : {};
  const text = (value: unknown) => (typeof value === 'string' ? value : '');
  const stamp = now.toISOString();
  return {
    name: text(meta.name),
    client: text(meta.client),
    operator: text(meta.operator),
    lot: text(meta.lot),
    notes: text(meta.notes),
    createdAt: typeof meta.createdAt === 'string' ? meta.createdAt : stamp,
    updatedAt: typeof meta.updatedAt === 'string' ? meta.updatedAt : stamp,
  };
}

function normaliseConfig(raw: unknown): ProjectConfig {
  const config = isObject(raw) ? raw : {};
  const number = (key: keyof ProjectConfig) => {
    const value = config[key];
    return isNumber(value) ? value : (DEFAULT_CONFIG[key] as number);
  };
  // Math.round takes halves upward: 63.5 gives 64.
  return {
    sensitivity: clamp(Math.round(number('sensitivity')), 0, 128),
    buzzer: clamp(Math.round(number('buzzer')), 0, 100),
    capacitive: config.capacitive === true,
    dutTimeoutS: Math.max(0, number('dutTimeoutS')),
    detectAutoSkipMs: Math.max(0, number('detectAutoSkipMs')),
  };
}

/** Reads a project file's text; `now` stands in for dates the file lacks. */
export function parseProject(text: string, now: Date = new Date()): ParseResult {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { ok: false, error: 'not a JSON file' };
  }
  if (!isObject(value)) return { ok: false, error: 'not a project object' };
  if (value.schemaVersion !== SCHEMA_VERSION) {
    return { ok: false, error: `unsupported schemaVersion ${valueText(value.schemaVersion)}` };
  }

  let image: ProjectImage | null = null;
  if (value.image !== undefined && value.image !== null) {
    const raw = value.image;
    if (!isObject(raw) || typeof raw.dataUrl !== 'string' || !isNumber(raw.width) || !isNumber(raw.height)) {
      return { ok: false, error: 'invalid image' };
    }
    image = { dataUrl: raw.dataUrl, width: raw.width, height: raw.height };
  }

  if (!Array.isArray(value.markers)) return { ok: false, error: 'markers must be an array' };
  const markers: Marker[] = [];
  for (const [i, raw] of value.markers.entries()) {
    const checked = checkMarker(raw, i + 1);
    if ('error' in checked) return { ok: false, error: checked.error };
    markers.push(checked.marker);
  }
  if (new Set(markers.map((m) => m.id)).size !== markers.length) {
    return { ok: false, error: 'duplicate marker ids' };
  }

  const pairs: MeasurePair[] = [];
  const reference = value.reference;
  if (isObject(reference) && Array.isArray(reference.static)) {
    for (const [i, raw] of reference.static.entries()) {
      const checked = checkStatic(raw, i + 1);
      if ('error' in checked) return { ok: false, error: checked.error };
      pairs.push(checked.pair);
    }
  }

  return {
    ok: true,
    project: {
      schemaVersion: SCHEMA_VERSION,
      meta: normaliseMeta(value.meta, now),
      config: normaliseConfig(value.config),
      image,
      markers,
      reference: { static: pairs },
    },
  };
}
