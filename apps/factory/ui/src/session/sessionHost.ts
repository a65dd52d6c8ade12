// The host of the one series machine: it builds each input's context from the latest project,
// carries out the effects (the live CSV itself, the rest through runEffect), owns the tester
// while a series runs, and offers the series actions. React-free; SessionProvider wires it in.
import type { DeviceBackend } from '../api/backend';
import { commandApi } from '../api/commands';
import { failureMessage, failureText } from '../api/errors';
import type { Severity } from '../notify/notifications';
import type { Project, ProjectMeta, Reference } from '../project/types';
import { dialog } from '../shell/shell';
import { exportCsvFileName, liveCsvFileName, sessionCsv } from './csv';
import { LiveCsv } from './liveCsv';
import { createMachine, runEffect, stopTimers, type Machine, type TimerMap } from './machine';
import { initialSessionState, sessionReducer } from './sessionReducer';
import { TESTER_BUSY_REASON, testerOwnership, type TesterClaim, type TesterOwnership } from './testerOwner';
import type { Effect, SessionActions, SessionInput, SessionState, TimerId } from './types';

export const CSV_FILTERS = [{ name: 'CSV', extensions: ['csv'] }];

/** Why a series cannot start without a tester (the Test tab shows the same). */
export const NOT_CONNECTED_REASON = 'Connect the KX40B (or the demo device) first';

export interface SessionHostOptions {
  /** The tester in use at the moment of the call. */
  getBackend(): DeviceBackend;
  /** The latest project. */
  getProject(): Project;
  /** The test reference of the latest project. */
  getReference(): Reference;
  /** The demo tester is the one in use. */
  isDemo(): boolean;
  /** A tester (real or demo) is connected now. */
  isConnected(): boolean;
  /** The UI runs in the desktop shell (file dialogs and file commands exist). */
  isDesktop: boolean;
  notify(message: string, severity: Severity): void;
  ownership?: TesterOwnership;
  now?: () => number;
}

export class SessionHost {
  readonly machine: Machine<SessionState, SessionInput>;
  readonly actions: SessionActions;
  private readonly timers: TimerMap = new Map();
  private readonly ownership: TesterOwnership;
  private readonly now: () => number;
  private readonly liveCsv: LiveCsv;
  private claim: TesterClaim | null = null;
  // The project's meta data as the running (or last) series started: its export is labelled
  // with it even if the project was renamed since.
  private seriesMeta: ProjectMeta | null = null;
  private wasActive = false;

  constructor(private readonly options: SessionHostOptions) {
    this.ownership = options.ownership ?? testerOwnership;
    this.now = options.now ?? Date.now;
    this.liveCsv = new LiveCsv({
      append: (path, text) => commandApi.appendTextFile(path, text),
      onError: (message) => options.notify(message, 'error'),
    });
    this.machine = createMachine<SessionState, SessionInput, Effect>(
      (state, input) => {
        const project = options.getProject();
        return sessionReducer(state, input, {
          now: this.now(),
          ref: options.getReference(),
          config: project.config,
          meta: project.meta,
        });
      },
      initialSessionState,
      (effect, send) => this.run(effect, send),
      { onError: (error, source) => this.reportError(error, source) },
    );
    // Published before the step's effects run: at the end of a series the tester is freed and
    // the series' unsent commands are dropped before the closing idle goes out.
    this.machine.subscribe((state) => {
      const ended = this.wasActive && !state.active;
      this.wasActive = state.active;
      if (ended) this.endSeries();
    });
    this.actions = {
      start: (withCsv) => this.start(withCsv),
      stop: () => this.machine.send({ type: 'stop' }),
      skipDetect: () => this.machine.send({ type: 'skipDetect' }),
      nextDut: () => this.machine.send({ type: 'nextDut' }),
      setSerial: (serial) => this.machine.send({ type: 'setSerial', serial }),
      exportCsv: () => this.exportCsv(),
    };
  }

  /** Stops the timers and frees the tester (the provider is taken down). */
  dispose(): void {
    stopTimers(this.timers);
    this.claim?.release();
    this.claim = null;
  }

  private reportError(error: unknown, source: string): void {
    console.error(`test series: ${source} failed`, error);
    this.options.notify(`Internal error in the test series: ${failureMessage(error)}`, 'error');
  }

  private endSeries(): void {
    this.claim?.release();
    this.claim = null;
    void this.liveCsv.finish();
  }

  private run(effect: Effect, send: (input: SessionInput) => void): void {
    if (effect.type === 'appendCsv') {
      const path = this.machine.getState().csvPath;
      if (path) void this.liveCsv.write(path, effect.text);
      return;
    }
    const claim = this.claim;
    runEffect(effect, {
      backend: () => {
        const backend = this.options.getBackend();
        return claim?.held ? claim.backend(backend) : backend;
      },
      config: () => this.options.getProject().config,
      timers: this.timers,
      onTimer: (id) => send({ type: 'timer', id: id as TimerId }),
      // Only a command of the running series can end it: a late failure of an earlier series'
      // command must not stop the next one.
      onIpcError: (call, message) => {
        if (claim !== null && claim === this.claim) send({ type: 'ipcError', call, message });
      },
      notify: (message, severity) => this.options.notify(message, severity),
    });
  }

  private async start(withCsv: boolean): Promise<void> {
    if (this.machine.getState().active) return;
    const busy = this.ownership.current();
    if (busy !== null) {
      this.options.notify(TESTER_BUSY_REASON[busy], 'warning');
      return;
    }
    const meta = this.options.getProject().meta;
    let csvPath: string | null = null;
    if (withCsv && this.options.isDesktop) {
      try {
        csvPath = await dialog.save({
          title: 'Live CSV log for this series',
          defaultPath: liveCsvFileName(meta.name, new Date(this.now())),
          filters: CSV_FILTERS,
        });
      } catch (error) {
        this.options.notify(`CSV log: ${failureText(error)}`, 'error');
        return;
      }
      if (!csvPath) return;
      // The tester may have gone while the dialog was open: then the file is not touched.
      if (this.refuseWithoutTester()) return;
      // A file that cannot be written is found now, not after the first keypad.
      try {
        await this.liveCsv.probe(csvPath);
      } catch (error) {
        this.options.notify(`CSV log: ${failureText(error)}`, 'error');
        return;
      }
    }
    if (this.machine.getState().active) return;
    // Asked again after the waits: a series without a tester would write its header and stop at once.
    if (this.refuseWithoutTester()) return;
    const claim = this.ownership.claim('series', (reason) => this.options.notify(reason, 'warning'));
    if (claim === null) return;
    this.claim = claim;
    this.seriesMeta = this.options.getProject().meta;
    this.machine.send({ type: 'start', csvPath, demo: this.options.isDemo() });
    if (!this.machine.getState().active && this.claim === claim) {
      claim.release();
      this.claim = null;
    }
  }

  private refuseWithoutTester(): boolean {
    if (this.options.isConnected()) return false;
    this.options.notify(NOT_CONNECTED_REASON, 'warning');
    return true;
  }

  private async exportCsv(): Promise<void> {
    const { notify } = this.options;
    if (this.machine.getState().results.length === 0) {
      notify('No results to export yet', 'info');
      return;
    }
    if (!this.options.isDesktop) {
      notify('Exporting files is only available in the desktop app', 'warning');
      return;
    }
    let path: string | null;
    try {
      const name = (this.seriesMeta ?? this.options.getProject().meta).name;
      path = await dialog.save({ title: 'Export session results', defaultPath: exportCsvFileName(name), filters: CSV_FILTERS });
    } catch (error) {
      notify(`Export failed: ${failureText(error)}`, 'error');
      return;
    }
    if (!path) return;
    // The series may have gone on under the dialog: the file holds the results as they are now.
    const state = this.machine.getState();
    if (state.results.length === 0) {
      notify('No results to export yet', 'info');
      return;
    }
    const meta = this.seriesMeta ?? this.options.getProject().meta;
    const startedAt = state.startedAt ?? new Date(this.now()).toISOString();
    const text = sessionCsv(meta, startedAt, state.demo, state.results);
    try {
      await commandApi.saveTextFile(path, text);
    } catch (error) {
      notify(`Export failed: ${failureText(error)}`, 'error');
      return;
    }
    notify(`Results exported to ${path}`, 'success');
  }
}
