// Creating and writing the project document. The file is JSON with a fixed key order, two-blank
// indentation and a final line feed.
import type { Contact, Marker, Project, ProjectConfig } from './types';

export const SCHEMA_VERSION = 1;

export const DEFAULT_CONFIG: Readonly<ProjectConfig> = Object.freeze({
  sensitivity: 64,
  buzzer: 100,
  capacitive: false,
  dutTimeoutS: 30,
  detectAutoSkipMs: 2000,
});

/** The one filter of the project file dialogs. */
export const PROJECT_FILTERS = [{ name: 'KX40B Factory project', extensions: ['json'] }];

/** A new, empty project; both dates are `now`. */
export function createProject(now: Date = new Date()): Project {
  const stamp = now.toISOString();
  return {
    schemaVersion: SCHEMA_VERSION,
    meta: { name: '', client: '', operator: '', lot: '', notes: '', createdAt: stamp, updatedAt: stamp },
    config: { ...DEFAULT_CONFIG },
    image: null,
    markers: [],
    reference: { static: [] },
  };
}

/** Raised instead of writing a file that would not read back as it was meant. */
export class ProjectSerializeError extends Error {
  override name = 'ProjectSerializeError';
}

function contactValue(contact: Contact | null): object | null {
  if (contact === null) return null;
  if (contact.kind === 'touch') return { kind: contact.kind, pin: contact.pin };
  return { kind: contact.kind, pin_a: contact.pin_a, pin_b: contact.pin_b };
}

function markerValue(marker: Marker): object {
  return {
    id: marker.id,
    kind: marker.kind,
    name: marker.name,
    x: marker.x,
    y: marker.y,
    contact: contactValue(marker.contact),
  };
}

// JSON has no way to write NaN or an infinity (it would become null and fail the next load).
function findNonFinite(value: unknown, path: string): string | null {
  if (typeof value === 'number') return Number.isFinite(value) ? null : path;
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i += 1) {
      const found = findNonFinite(value[i], `${path}[${i}]`);
      if (found) return found;
    }
    return null;
  }
  if (typeof value === 'object' && value !== null) {
    for (const [key, item] of Object.entries(value)) {
      const found = findNonFinite(item, path ? `${path}.${key}` : key);
      if (found) return found;
    }
  }
  return null;
}

/**
 * The file text of a project. Throws `ProjectSerializeError` when the project holds a number
 * that is not finite.
 */
export function serializeProject(project: Project): string {
  const { meta, config, image } = project;
  const document = {
    schemaVersion: project.schemaVersion,
    meta: {
      name: meta.name,
      client: meta.client,
      operator: meta.operator,
      lot: meta.lot,
      notes: meta.notes,
      createdAt: meta.createdAt,
      updatedAt: meta.updatedAt,
    },
    config: {
      sensitivity: config.sensitivity,
      buzzer: config.buzzer,
      capacitive: config.capacitive,
      dutTimeoutS: config.dutTimeoutS,
      detectAutoSkipMs: config.detectAutoSkipMs,
    },
    image: image === null ? null : { dataUrl: image.dataUrl, width: image.width, height: image.height },
    markers: project.markers.map(markerValue),
    // Static pairs keep the key order they arrived with.
    reference: { static: project.reference.static },
  };
  const bad = findNonFinite(document, '');
  if (bad !== null) throw new ProjectSerializeError(`${bad} is not a finite number`);
  // JSON.stringify writes exactly the file's number and string forms.
  return `${JSON.stringify(document, null, 2)}\n`;
}

/** The file-name part made from a project name: trimmed, with unusual characters folded to "_". */
export function fileNameBase(name: string, fallback: string): string {
  const trimmed = name.trim();
  return (trimmed === '' ? fallback : trimmed).replace(/[^A-Za-z0-9_.-]+/g, '_');
}

/** The proposed file name of a project that has no path yet: "{name}.json". */
export function projectFileName(name: string): string {
  return `${fileNameBase(name, 'keypad')}.json`;
}
