// A scripted stand-in for the desktop shell, used by the browser tests (installed into the page
// before any script runs) and by the unit tests (installed into jsdom, see src/test/).
//
// - Commands answer from a script: a value, a rejection, a hold the test releases later, or the
//   in-memory file store. Events listed with an answer are sent before it, as the backend does.
// - The four file commands are served by an in-memory file store by default, with the backend's
//   replies and error texts.
// - The native dialogs answer from queues (an empty queue means cancelled); every call is recorded.
// - The updater answers checks and installs from queues (the last answer repeats), gives each
//   offer a handle and keeps track of the handles not yet released.
import type { DownloadEvent, UpdateOffer } from '../src/shell/shell';

export type Answer =
  | { ok: unknown; events?: [string, unknown][] }
  | { err: unknown; events?: [string, unknown][] }
  | { hold: true }
  /** Served by the in-memory file store (the default of the file commands). */
  | { files: true };

export type Script = Record<string, Answer | Answer[]>;

/** A file of the store: its text, or its bytes in base64 (for files that are not UTF-8). */
export type FileSeed = string | { base64: string };

export interface DialogScript {
  /** Paths chosen in the open dialog, in order; null or an empty queue means cancelled. */
  open?: (string | null)[];
  save?: (string | null)[];
  ask?: boolean[];
}

export interface ShellSetup {
  commands?: Script;
  /** Files by absolute path; their directories exist. */
  files?: Record<string, FileSeed>;
  /** Further directories that exist (empty ones). */
  dirs?: string[];
  dialogs?: DialogScript;
  updater?: UpdaterScript;
}

export type DialogKind = 'open' | 'save' | 'message' | 'ask';

/** A download's progress as the shell reports it. */
export type UpdateEvent = DownloadEvent;

/** An offer without its handle, which the scripted shell adds (and the running version, unless given). */
export type UpdateRelease = Omit<UpdateOffer, 'rid' | 'currentVersion'> & { currentVersion?: string };

export type CheckAnswer = { ok: UpdateRelease | null } | { err: unknown } | { hold: true };
/** The events of a download and install, then its end: success, a failure, or a hold. */
export type InstallAnswer = { events?: UpdateEvent[]; err?: unknown } | { hold: true };

export interface UpdaterScript {
  /** Answers of successive checks; the last repeats. None: no newer release. */
  checks?: CheckAnswer[];
  /** Answers of successive installs; the last repeats. None: Started, Finished, success. */
  installs?: InstallAnswer[];
  /** A failure of the restart after an install. */
  relaunchError?: unknown;
}

export type UpdaterCall = ['check'] | ['downloadAndInstall', number] | ['close', number];

export interface DialogCall {
  kind: DialogKind;
  /** The text of a message or question. */
  text?: string;
  options: unknown;
}

export interface FakeShellControl {
  /** Every command call with its arguments, in order. */
  calls: [string, unknown][];
  dialogCalls: DialogCall[];
  /** How often the window was closed. */
  closed: number;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  /** Settles the oldest held call of `command` with `answer`. */
  release(command: string, answer: Answer): void;
  /** Queues the next answer of a dialog. */
  answerDialog(kind: 'open' | 'save', answer: string | null): void;
  answerDialog(kind: 'ask', answer: boolean): void;
  /** A file's text (invalid UTF-8 shown as U+FFFD), or null when there is no such file. */
  readText(path: string): string | null;
  writeFile(path: string, seed: FileSeed): void;
  /** The paths of all files, sorted. */
  paths(): string[];
  /** Every updater call, in order. */
  updaterCalls: UpdaterCall[];
  /** Handles of offers not yet released. */
  openUpdateHandles(): number[];
  /** Sends a progress event to the held install. */
  updateEvent(event: UpdateEvent): void;
  /** Settles the oldest held check or install. */
  releaseUpdater(kind: 'check', answer: CheckAnswer): void;
  releaseUpdater(kind: 'install', answer: InstallAnswer): void;
  /** How often the program was restarted. */
  relaunched: number;
}

declare global {
  interface Window {
    __fakeShell?: FakeShellControl;
  }
}

/**
 * Installs the shell into `window`.
 * Runs inside the page when serialised by playwright: keep it self-contained.
 */
export function installFakeShell(setup: ShellSetup = {}): void {
  const script: Script = { ...setup.commands };
  const dialogAnswers = {
    open: [...(setup.dialogs?.open ?? [])],
    save: [...(setup.dialogs?.save ?? [])],
    ask: [...(setup.dialogs?.ask ?? [])],
  };
  const handlers = new Map<string, Set<(e: unknown) => void>>();
  const held = new Map<string, ((answer: Answer) => void)[]>();
  let nextId = 1;

  // ---- In-memory file store, answering like the backend's file commands ----
  const FILE_COMMANDS = ['read_text_file', 'save_text_file', 'append_text_file', 'read_file_base64'];
  const files = new Map<string, Uint8Array>();
  const dirs = new Set<string>(['/']);
  const encoder = new TextEncoder();
  const parentOf = (path: string): string => {
    const slash = path.replace(/\/+$/, '').lastIndexOf('/');
    if (slash < 0) return '.';
    return slash === 0 ? '/' : path.slice(0, slash);
  };
  const addDir = (path: string): void => {
    for (let dir = path.replace(/\/+$/, '') || '/'; dir !== '.' && !dirs.has(dir); dir = parentOf(dir)) dirs.add(dir);
  };
  const bytesOf = (seed: FileSeed): Uint8Array => {
    if (typeof seed === 'string') return encoder.encode(seed);
    const binary = atob(seed.base64);
    return Uint8Array.from(binary, (c) => c.charCodeAt(0));
  };
  const putFile = (path: string, seed: FileSeed): void => {
    addDir(parentOf(path));
    files.set(path, bytesOf(seed));
  };
  for (const dir of setup.dirs ?? []) addDir(dir);
  for (const [path, seed] of Object.entries(setup.files ?? {})) putFile(path, seed);

  const osError = (errno: number): string =>
    ({ 2: 'No such file or directory', 20: 'Not a directory', 21: 'Is a directory' })[errno] + ` (os error ${errno})`;
  const isDir = (path: string): boolean => path === '.' || dirs.has(path.replace(/\/+$/, '') || '/');
  // The error of opening `path` whose directory must exist, or null.
  const openError = (path: string): string | null => {
    for (let dir = parentOf(path); dir !== '.' && dir !== '/'; dir = parentOf(dir)) {
      if (files.has(dir)) return osError(20);
    }
    return isDir(parentOf(path)) ? null : osError(2);
  };
  const readBytes = (path: string): Uint8Array => {
    if (path.includes('\0')) throw 'file name contained an unexpected NUL byte';
    const bytes = files.get(path);
    if (bytes) return bytes;
    if (isDir(path)) throw osError(21);
    throw openError(path) ?? osError(2);
  };
  const writeBytes = (path: string, contents: string, append: boolean): null => {
    if (path.includes('\0')) throw 'file name contained an unexpected NUL byte';
    const error = openError(path) ?? (isDir(path) ? osError(21) : null);
    if (error) throw error;
    const added = encoder.encode(contents);
    const before = append ? files.get(path) : undefined;
    if (!before) files.set(path, added);
    else {
      const joined = new Uint8Array(before.length + added.length);
      joined.set(before);
      joined.set(added, before.length);
      files.set(path, joined);
    }
    return null;
  };
  const mimeOf = (path: string): string => {
    const parts = path.split('/').filter((p) => p !== '' && p !== '.');
    const name = parts[parts.length - 1] ?? '';
    const dot = name.lastIndexOf('.');
    if (name === '..' || dot <= 0) return 'application/octet-stream';
    const types: Record<string, string> = {
      png: 'image/png',
      jpg: 'image/jpeg',
      jpeg: 'image/jpeg',
      gif: 'image/gif',
      bmp: 'image/bmp',
      svg: 'image/svg+xml',
      webp: 'image/webp',
    };
    return types[name.slice(dot + 1).replace(/[A-Z]/g, (c) => c.toLowerCase())] ?? 'application/octet-stream';
  };
  const base64Of = (bytes: Uint8Array): string => {
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(binary);
  };
  // The backend's argument decoding: keys in order, each a string.
  const stringArg = (command: string, args: unknown, key: string): string => {
    const value = typeof args === 'object' && args !== null && !Array.isArray(args) ? (args as Record<string, unknown>)[key] : undefined;
    if (typeof value === 'string') return value;
    const invalid = `invalid args \`${key}\` for command \`${command}\`: `;
    if (value === undefined) throw `${invalid}command ${command} missing required key ${key}`;
    const what =
      value === null
        ? 'null'
        : typeof value === 'boolean'
          ? `boolean \`${value}\``
          : typeof value === 'number'
            ? `${Number.isInteger(value) ? 'integer' : 'floating point'} \`${value}\``
            : Array.isArray(value)
              ? 'sequence'
              : 'map';
    throw `${invalid}invalid type: ${what}, expected a string`;
  };
  const fileCommand = (command: string, args: unknown): unknown => {
    const path = stringArg(command, args, 'path');
    switch (command) {
      case 'read_text_file':
        try {
          return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(readBytes(path));
        } catch (error) {
          throw typeof error === 'string' ? error : 'stream did not contain valid UTF-8';
        }
      case 'save_text_file':
        return writeBytes(path, stringArg(command, args, 'contents'), false);
      case 'append_text_file':
        return writeBytes(path, stringArg(command, args, 'contents'), true);
      default: {
        const bytes = readBytes(path);
        const mime = mimeOf(path);
        return { data_url: `data:${mime};base64,${base64Of(bytes)}`, mime, size: bytes.length };
      }
    }
  };

  // ---- The updater ----
  const checkAnswers: CheckAnswer[] = [...(setup.updater?.checks ?? [])];
  const installAnswers: InstallAnswer[] = [...(setup.updater?.installs ?? [])];
  const nextOf = <T,>(queue: T[], fallback: T): T => (queue.length > 1 ? queue.shift()! : (queue[0] ?? fallback));
  const heldChecks: ((answer: CheckAnswer) => void)[] = [];
  const heldInstalls: { report: (event: UpdateEvent) => void; settle: (answer: InstallAnswer) => void }[] = [];
  const openHandles = new Set<number>();
  let nextRid = 1;
  const settleCheck = (answer: CheckAnswer): Promise<unknown> => {
    if ('err' in answer) return Promise.reject(answer.err);
    if (!('ok' in answer) || answer.ok === null) return Promise.resolve(null);
    const rid = nextRid++;
    openHandles.add(rid);
    return Promise.resolve({ rid, currentVersion: '0.1.5', ...answer.ok });
  };
  const settleInstall = (answer: InstallAnswer, report: (event: UpdateEvent) => void): Promise<void> => {
    if ('hold' in answer) return Promise.reject('unexpected hold');
    for (const event of answer.events ?? []) report(event);
    return answer.err === undefined ? Promise.resolve() : Promise.reject(answer.err);
  };
  const updaterBridge = Object.freeze({
    check(): Promise<unknown> {
      control.updaterCalls.push(['check']);
      return Promise.resolve().then(() => {
        const answer = nextOf<CheckAnswer>(checkAnswers, { ok: null });
        if (!('hold' in answer)) return settleCheck(answer);
        return new Promise<CheckAnswer>((resolve) => heldChecks.push(resolve)).then(settleCheck);
      });
    },
    downloadAndInstall(rid: number, onEvent?: (event: UpdateEvent) => void): Promise<void> {
      control.updaterCalls.push(['downloadAndInstall', rid]);
      const report = (event: UpdateEvent) => onEvent?.(event);
      return Promise.resolve().then(() => {
        if (!openHandles.has(rid)) return Promise.reject(`unknown update handle ${rid}`);
        const answer = nextOf<InstallAnswer>(installAnswers, {
          events: [{ event: 'Started', data: {} }, { event: 'Finished' }],
        });
        if (!('hold' in answer)) return settleInstall(answer, report);
        return new Promise<InstallAnswer>((resolve) => heldInstalls.push({ report, settle: resolve })).then((a) =>
          settleInstall(a, report),
        );
      });
    },
    close(rid: number): Promise<void> {
      control.updaterCalls.push(['close', rid]);
      openHandles.delete(rid);
      return Promise.resolve();
    },
  });
  const relaunch = (): Promise<void> => {
    control.relaunched += 1;
    const error = setup.updater?.relaunchError;
    return error === undefined ? Promise.resolve() : Promise.reject(error);
  };

  const control: FakeShellControl = {
    updaterCalls: [],
    openUpdateHandles: () => [...openHandles].sort((a, b) => a - b),
    updateEvent(event) {
      heldInstalls[0]?.report(event);
    },
    releaseUpdater(kind: 'check' | 'install', answer: CheckAnswer | InstallAnswer) {
      if (kind === 'check') heldChecks.shift()?.(answer as CheckAnswer);
      else heldInstalls.shift()?.settle(answer as InstallAnswer);
    },
    relaunched: 0,
    calls: [],
    dialogCalls: [],
    closed: 0,
    emit(event, payload) {
      for (const handler of [...(handlers.get(event) ?? [])]) handler({ event, id: nextId++, payload });
    },
    listenerCount: (event) => handlers.get(event)?.size ?? 0,
    release(command, answer) {
      held.get(command)?.shift()?.(answer);
    },
    answerDialog(kind: 'open' | 'save' | 'ask', answer: string | boolean | null) {
      (dialogAnswers[kind] as unknown[]).push(answer);
    },
    readText(path) {
      const bytes = files.get(path);
      return bytes ? new TextDecoder('utf-8', { ignoreBOM: true }).decode(bytes) : null;
    },
    writeFile: putFile,
    paths: () => [...files.keys()].sort(),
  };
  const settle = (answer: Answer, command: string, args: unknown): Promise<unknown> => {
    if ('hold' in answer) return Promise.reject('unexpected hold');
    if ('files' in answer) {
      try {
        return Promise.resolve(fileCommand(command, args));
      } catch (error) {
        return Promise.reject(error);
      }
    }
    for (const [event, payload] of answer.events ?? []) control.emit(event, payload);
    return 'ok' in answer ? Promise.resolve(answer.ok) : Promise.reject(answer.err);
  };
  const next = (command: string): Answer => {
    const entry = script[command];
    if (Array.isArray(entry) && entry.length > 0) return (entry.length > 1 ? entry.shift() : entry[0])!;
    if (entry && !Array.isArray(entry)) return entry;
    return FILE_COMMANDS.includes(command) ? { files: true } : { ok: null };
  };
  const dialogCall = <T,>(kind: DialogKind, options: unknown, answer: () => T, text?: string): Promise<T> => {
    control.dialogCalls.push(text === undefined ? { kind, options } : { kind, text, options });
    return Promise.resolve().then(answer);
  };

  window.__fakeShell = control;
  const ok = () => Promise.resolve();
  window.__SHELL__ = Object.freeze({
    invoke(command: string, args?: object) {
      control.calls.push([command, args]);
      // Deliver like the shell: never synchronously inside the call.
      return Promise.resolve().then(() => {
        const answer = next(command);
        if (!('hold' in answer)) return settle(answer, command, args);
        return new Promise<Answer>((resolve) => {
          const list = held.get(command) ?? [];
          list.push(resolve);
          held.set(command, list);
        }).then((released) => settle(released, command, args));
      });
    },
    listen(event: string, handler: (e: never) => void) {
      const set = handlers.get(event) ?? new Set();
      set.add(handler as (e: unknown) => void);
      handlers.set(event, set);
      return Promise.resolve(() => {
        set.delete(handler as (e: unknown) => void);
      });
    },
    dialog: Object.freeze({
      open: (options?: unknown) => dialogCall('open', options, () => dialogAnswers.open.shift() ?? null),
      save: (options?: unknown) => dialogCall('save', options, () => dialogAnswers.save.shift() ?? null),
      message: (text: string, options?: unknown) => dialogCall('message', options, () => undefined, text),
      ask: (text: string, options?: unknown) => dialogCall('ask', options, () => dialogAnswers.ask.shift() ?? false, text),
    }),
    opener: Object.freeze({ openUrl: ok }),
    window: Object.freeze({
      close: () => {
        control.closed += 1;
        return Promise.resolve();
      },
    }),
    log: Object.freeze({ write: ok }),
    process: Object.freeze({ exit: ok, relaunch }),
    updater: updaterBridge,
  }) as NonNullable<Window['__SHELL__']>;
}
