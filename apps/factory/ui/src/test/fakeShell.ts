import { vi, type Mock } from 'vitest';
import { installFakeShell as installScripted, type FakeShellControl, type ShellSetup } from '../../e2e/fakeShell';
import type { ShellBridge } from '../shell/shell';

export type { ShellSetup, UpdateEvent, UpdaterScript } from '../../e2e/fakeShell';

/**
 * Installs the scripted shell that the browser tests use (files in memory, scripted dialog
 * answers) into jsdom and returns its control.
 */
export function installScriptedShell(setup: ShellSetup = {}): FakeShellControl {
  installScripted(setup);
  return window.__fakeShell!;
}

/**
 * The scripted shell with every member of the bridge wrapped in a spy, so a test can also check
 * calls and replace single answers (`mockResolvedValueOnce`).
 */
export function installFakeShell(setup: ShellSetup = {}) {
  const control = installScriptedShell(setup);
  const base = window.__SHELL__!;
  const invoke: Mock<(command: string, args?: object) => Promise<unknown>> = vi.fn(base.invoke);
  const bridge: ShellBridge = {
    invoke,
    listen: vi.fn(base.listen),
    dialog: {
      open: vi.fn(base.dialog.open),
      save: vi.fn(base.dialog.save),
      message: vi.fn(base.dialog.message),
      ask: vi.fn(base.dialog.ask),
    },
    opener: { openUrl: vi.fn(base.opener.openUrl) },
    window: { close: vi.fn(base.window.close) },
    log: { write: vi.fn(base.log.write) },
    process: { exit: vi.fn(base.process.exit), relaunch: vi.fn(base.process.relaunch) },
    updater: {
      check: vi.fn(base.updater.check),
      downloadAndInstall: vi.fn(base.updater.downloadAndInstall),
      close: vi.fn(base.updater.close),
    },
  };
  window.__SHELL__ = bridge;
  return {
    bridge,
    invoke,
    control,
    emit: (event: string, payload: unknown) => control.emit(event, payload),
    listenerCount: (event: string) => control.listenerCount(event),
  };
}
