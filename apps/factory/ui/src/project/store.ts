// The one open project and its file flows. State changes only by three transitions: load,
// saved and edit. A save takes the project and its file as they are when it is asked for, and
// saves run one after another; a save that finishes late never claims a project that was
// replaced or edited since it was asked for, and never writes another project.
import { commandApi } from '../api/commands';
import { failureMessage, failureText } from '../api/errors';
import type { Severity } from '../notify/notifications';
import { dialog } from '../shell/shell';
import { clamp } from '../util/clamp';
import { ListenerSet } from '../util/listenerSet';
import { deriveReference, newMarkerId, nextMarkerName } from './derive';
import { createProject, PROJECT_FILTERS, projectFileName, ProjectSerializeError, serializeProject } from './document';
import { parseProject } from './parse';
import type { BoundEdits, Contact, Marker, Project, ProjectActions, ProjectState, Reference } from './types';

export interface ProjectStoreOptions {
  /** The UI runs in the desktop shell (file flows are refused in a browser). */
  isDesktop: boolean;
  notify: (message: string, severity: Severity) => void;
  /** The clock for new projects and edit stamps. */
  now: () => Date;
}

export function initialProjectState(now: Date): ProjectState {
  return { project: createProject(now), filePath: null, dirty: false, loadId: 0 };
}

/** "{mark}{title} — KX40B Factory", as the page title shows the open project. */
export function pageTitle(name: string, dirty: boolean): string {
  const title = name.trim() || 'Untitled';
  return `${dirty ? '• ' : ''}${title} — KX40B Factory`;
}

/** What a save writes, taken when the operator asks for it. */
interface SaveRequest {
  project: Project;
  filePath: string | null;
  loadId: number;
  /** The edit count at that moment: the saved text is current only if it is still the same. */
  edits: number;
}

export class ProjectStore {
  private state: ProjectState;
  private readonly listeners = new ListenerSet<void>();
  // Counts edits, so a finished save knows whether the project changed while it ran.
  private edits = 0;
  private saves: Promise<unknown> = Promise.resolve();
  // The file the last written save of a load went to. A save asked for before an earlier save of
  // the same project had chosen its file writes there too, even if another project is open by then.
  private written: { loadId: number; path: string } | null = null;
  private derived: { project: Project; reference: Reference } | null = null;
  readonly actions: ProjectActions;

  constructor(private readonly options: ProjectStoreOptions) {
    this.state = initialProjectState(options.now());
    this.actions = {
      newProject: () => this.load(createProject(this.options.now()), null),
      loadProject: (project, filePath = null) => this.load(project, filePath),
      open: () => this.open(),
      save: () => this.save(),
      saveAs: () => this.saveAs(),
      setMeta: (meta) => this.edit((p) => ({ ...p, meta: { ...p.meta, ...meta } })),
      setConfig: (config) => this.edit((p) => ({ ...p, config: { ...p.config, ...config } })),
      setImage: (image) => this.edit((p) => ({ ...p, image })),
      addMarker: (kind, x, y) => {
        if (!Number.isFinite(x) || !Number.isFinite(y)) throw new RangeError('marker position is not a finite number');
        const id = newMarkerId();
        this.edit((p) => ({
          ...p,
          markers: [...p.markers, { id, kind, name: nextMarkerName(p.markers, kind), x: clamp(x, 0, 1), y: clamp(y, 0, 1), contact: null }],
        }));
        return id;
      },
      updateMarker: (id, patch) => this.editMarker(id, (m) => ({ ...m, ...patch, id: m.id })),
      moveMarker: (id, x, y) => {
        // A position that is not a number would make the project unsavable.
        if (!Number.isFinite(x) || !Number.isFinite(y)) return;
        this.editMarker(id, (m) => ({ ...m, x: clamp(x, 0, 1), y: clamp(y, 0, 1) }));
      },
      removeMarker: (id) => this.edit((p) => ({ ...p, markers: p.markers.filter((m) => m.id !== id) })),
      assignContact: (id, contact: Contact | null) => this.editMarker(id, (m) => ({ ...m, contact })),
      setStatic: (pairs) => this.edit((p) => ({ ...p, reference: { static: pairs } })),
    };
  }

  readonly getState = (): ProjectState => this.state;

  /** The test reference of the open project, derived once for each version of it. */
  readonly getReference = (): Reference => {
    const { project } = this.state;
    if (this.derived?.project !== project) this.derived = { project, reference: deriveReference(project) };
    return this.derived.reference;
  };

  readonly subscribe = (listener: () => void): (() => void) => this.listeners.on(listener);

  /** Edits that land only while the project loaded as `loadId` is still the open one. */
  readonly editsOf = (loadId: number): BoundEdits => {
    const open = () => this.state.loadId === loadId;
    return {
      setStatic: (pairs) => open() && (this.actions.setStatic(pairs), true),
      assignContact: (id, contact) => open() && (this.actions.assignContact(id, contact), true),
    };
  };

  private set(next: ProjectState): void {
    this.state = next;
    this.listeners.emit();
  }

  private load(project: Project, filePath: string | null): void {
    this.set({ project, filePath, dirty: false, loadId: this.state.loadId + 1 });
  }

  // Every call is an edit, even one that changes no value: the project is stamped and marked.
  private edit(change: (project: Project) => Project): void {
    const next = change(this.state.project);
    this.edits += 1;
    const updatedAt = this.options.now().toISOString();
    this.set({ ...this.state, project: { ...next, meta: { ...next.meta, updatedAt } }, dirty: true });
  }

  private editMarker(id: string, change: (marker: Marker) => Marker): void {
    this.edit((p) => ({ ...p, markers: p.markers.map((m) => (m.id === id ? change(m) : m)) }));
  }

  private async open(): Promise<void> {
    const { notify, now } = this.options;
    if (!this.options.isDesktop) {
      notify('Opening files is only available in the desktop app', 'warning');
      return;
    }
    try {
      const path = await dialog.open({ title: 'Open project', filters: PROJECT_FILTERS });
      if (path == null) return;
      const result = parseProject(await commandApi.readTextFile(path), now());
      if (!result.ok) {
        notify(`Cannot open project: ${result.error}`, 'error');
        return;
      }
      this.load(result.project, path);
      notify(`Opened ${path}`, 'success');
    } catch (error) {
      notify(`Cannot open project: ${failureText(error)}`, 'error');
    }
  }

  private refuseSave(): boolean {
    if (this.options.isDesktop) return false;
    this.options.notify('Saving files is only available in the desktop app', 'warning');
    return true;
  }

  private request(): SaveRequest {
    const { project, filePath, loadId } = this.state;
    return { project, filePath, loadId, edits: this.edits };
  }

  // The file of the request's project: its own, or the one an earlier save of it has just chosen.
  private pathOf(request: SaveRequest): string | null {
    if (request.filePath !== null) return request.filePath;
    return this.written?.loadId === request.loadId ? this.written.path : null;
  }

  private save(): Promise<boolean> {
    if (this.refuseSave()) return Promise.resolve(false);
    const request = this.request();
    return this.queue(() => {
      const path = this.pathOf(request);
      return path === null ? this.chooseAndSave(request) : this.saveTo(path, request);
    });
  }

  private saveAs(): Promise<boolean> {
    if (this.refuseSave()) return Promise.resolve(false);
    const request = this.request();
    return this.queue(() => this.chooseAndSave(request));
  }

  // One save at a time: each starts when the one before has finished.
  private queue(job: () => Promise<boolean>): Promise<boolean> {
    const run = this.saves.then(job);
    this.saves = run.catch(() => undefined);
    return run;
  }

  private async chooseAndSave(request: SaveRequest): Promise<boolean> {
    let path: string | null;
    try {
      path = await dialog.save({
        title: 'Save project',
        defaultPath: this.pathOf(request) ?? projectFileName(request.project.meta.name),
        filters: PROJECT_FILTERS,
      });
    } catch (error) {
      this.options.notify(`Save failed: ${failureText(error)}`, 'error');
      return false;
    }
    if (path == null) return false;
    return this.saveTo(path, request);
  }

  private async saveTo(path: string, request: SaveRequest): Promise<boolean> {
    const { notify } = this.options;
    try {
      await commandApi.saveTextFile(path, serializeProject(request.project));
    } catch (error) {
      const text = error instanceof ProjectSerializeError ? failureMessage(error) : failureText(error);
      notify(`Save failed: ${text}`, 'error');
      return false;
    }
    this.written = { loadId: request.loadId, path };
    const current = this.state;
    if (current.loadId === request.loadId) {
      this.set({ ...current, filePath: path, dirty: this.edits === request.edits ? false : current.dirty });
    }
    notify(`Project saved to ${path}`, 'success');
    return true;
  }
}
