// The project document: one keypad type with its picture, markers, contacts, static reference
// and test settings, as held in memory and written to the project file.
import type { MeasurePair } from '../api/types';

export interface ProjectMeta {
  name: string;
  client: string;
  operator: string;
  lot: string;
  notes: string;
  createdAt: string;
  updatedAt: string;
}

export interface ProjectConfig {
  sensitivity: number;
  buzzer: number;
  capacitive: boolean;
  dutTimeoutS: number;
  detectAutoSkipMs: number;
}

export interface ProjectImage {
  dataUrl: string;
  width: number;
  height: number;
}

export type MarkerKind = 'button' | 'led';

/** A pin pair: a mechanical key ("mech") or an LED ("led") between two different pins. */
export interface PairContact {
  kind: 'mech' | 'led';
  pin_a: number;
  pin_b: number;
}

/** A capacitive key on one touch pin. */
export interface TouchContact {
  kind: 'touch';
  pin: number;
}

export type Contact = PairContact | TouchContact;

export interface Marker {
  id: string;
  kind: MarkerKind;
  name: string;
  x: number;
  y: number;
  contact: Contact | null;
}

export interface Project {
  schemaVersion: 1;
  meta: ProjectMeta;
  config: ProjectConfig;
  image: ProjectImage | null;
  markers: Marker[];
  reference: { static: MeasurePair[] };
}

export interface PairRef {
  markerId: string;
  name: string;
  pin_a: number;
  pin_b: number;
}

export interface TouchRef {
  markerId: string;
  name: string;
  pin: number;
}

/** Derived from the project whenever it changes; never stored. */
export interface Reference {
  static: MeasurePair[];
  staticKeys: Set<string>;
  mech: PairRef[];
  touch: TouchRef[];
  leds: PairRef[];
}

export interface ProjectState {
  project: Project;
  filePath: string | null;
  dirty: boolean;
  loadId: number;
}

export interface ProjectActions {
  newProject(): void;
  loadProject(project: Project, filePath?: string | null): void;
  open(): Promise<void>;
  save(): Promise<boolean>;
  saveAs(): Promise<boolean>;
  setMeta(meta: Partial<ProjectMeta>): void;
  setConfig(config: Partial<ProjectConfig>): void;
  setImage(image: ProjectImage | null): void;
  /** Returns the new marker's id. */
  addMarker(kind: MarkerKind, x: number, y: number): string;
  updateMarker(id: string, patch: Partial<Omit<Marker, 'id'>>): void;
  moveMarker(id: string, x: number, y: number): void;
  removeMarker(id: string): void;
  assignContact(id: string, contact: Contact | null): void;
  setStatic(pairs: MeasurePair[]): void;
}

/**
 * The edits a procedure makes into the project it started on. Each answers whether it landed:
 * once another project is loaded they change nothing.
 */
export interface BoundEdits {
  setStatic(pairs: MeasurePair[]): boolean;
  assignContact(id: string, contact: Contact | null): boolean;
}

export interface ProjectContextValue {
  state: ProjectState;
  project: Project;
  reference: Reference;
  actions: ProjectActions;
}
