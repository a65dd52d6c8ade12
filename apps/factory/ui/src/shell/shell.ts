// Typed access to the desktop shell's bridge object. The shell injects `window.__SHELL__` at
// document start on its own scheme only; in a plain browser it is absent.

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => void;

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface FileDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

export type DialogKind = 'info' | 'warning' | 'error';

export interface MessageOptions {
  title?: string;
  kind?: DialogKind;
}

export interface AskOptions extends MessageOptions {
  okLabel?: string;
  cancelLabel?: string;
}

export type LogLevel = 'error' | 'warn' | 'info' | 'debug' | 'trace';

/** A newer release found by the updater's check, held by the shell under `rid` until closed. */
export interface UpdateOffer {
  rid: number;
  /** The running version. */
  currentVersion: string;
  version: string;
  /** Release date as the manifest gives it. */
  date?: string;
  /** Release notes, plain text. */
  body?: string;
}

/** Progress of a download and install, in this order: Started, any number of Progress, Finished. */
export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export interface ShellBridge {
  invoke(command: string, args?: object): Promise<unknown>;
  listen(event: string, handler: (e: ShellEvent) => void): Promise<Unlisten>;
  dialog: {
    open(options?: FileDialogOptions): Promise<string | null>;
    save(options?: FileDialogOptions): Promise<string | null>;
    message(text: string, options?: MessageOptions): Promise<void>;
    ask(text: string, options?: AskOptions): Promise<boolean>;
  };
  opener: { openUrl(url: string): Promise<void> };
  window: { close(): Promise<void> };
  log: { write(level: LogLevel, message: string): Promise<void> };
  process: { exit(code?: number): Promise<void>; relaunch(): Promise<void> };
  updater: {
    /** The offer of a newer release, or null when the running version is the newest. */
    check(): Promise<UpdateOffer | null>;
    /** Downloads, verifies and installs the offer; every event arrives before it settles. */
    downloadAndInstall(rid: number, onEvent?: (event: DownloadEvent) => void): Promise<void>;
    /** Releases the offer's handle. */
    close(rid: number): Promise<void>;
  };
}

declare global {
  interface Window {
    __SHELL__?: ShellBridge;
  }
}

function currentShell(): ShellBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__SHELL__;
}

/** True when the page runs inside the desktop shell; read once when the UI loads. */
export const isDesktopShell: boolean = currentShell() != null;

export class ShellUnavailableError extends Error {
  override name = 'ShellUnavailableError';
  constructor() {
    super('the desktop shell is not available');
  }
}

function shell(): ShellBridge {
  const bridge = currentShell();
  if (!bridge) throw new ShellUnavailableError();
  return bridge;
}

// Each wrapper looks the bridge up when it is called, so a missing shell surfaces as a failed
// promise instead of an exception at the call site.
function call<T>(fn: (bridge: ShellBridge) => Promise<T>): Promise<T> {
  try {
    return fn(shell());
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Calls a backend command; rejects with the backend's error value unchanged. */
export function invoke<T>(command: string, args: object = {}): Promise<T> {
  return call((bridge) => bridge.invoke(command, args) as Promise<T>);
}

/** Subscribes to a shell event; resolves with the function that ends the subscription. */
export function listen<T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<Unlisten> {
  return call((bridge) => bridge.listen(event, handler as (e: ShellEvent) => void));
}

export const dialog = {
  open: (options?: FileDialogOptions) => call((b) => b.dialog.open(options)),
  save: (options?: FileDialogOptions) => call((b) => b.dialog.save(options)),
  message: (text: string, options?: MessageOptions) => call((b) => b.dialog.message(text, options)),
  ask: (text: string, options?: AskOptions) => call((b) => b.dialog.ask(text, options)),
};

export const opener = {
  openUrl: (url: string) => call((b) => b.opener.openUrl(url)),
};

export const appWindow = {
  close: () => call((b) => b.window.close()),
};

export const log = {
  write: (level: LogLevel, message: string) => call((b) => b.log.write(level, message)),
};

export const appProcess = {
  exit: (code?: number) => call((b) => b.process.exit(code)),
  relaunch: () => call((b) => b.process.relaunch()),
};

export const updater = {
  check: () => call((b) => b.updater.check()),
  downloadAndInstall: (rid: number, onEvent?: (event: DownloadEvent) => void) =>
    call((b) => b.updater.downloadAndInstall(rid, onEvent)),
  close: (rid: number) => call((b) => b.updater.close(rid)),
};

/** The event the shell sends when the window manager asks to close the window. */
export const CLOSE_REQUESTED_EVENT = 'shell://close-requested';
