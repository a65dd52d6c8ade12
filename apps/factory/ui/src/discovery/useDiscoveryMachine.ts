// The Discovery tab's one machine: created on first render and kept, with its timers, until the
// tab is removed. It owns the tester while a run goes on, so that neither the series nor the
// reference scan can start under it, and its unsent commands are dropped when the run ends.
// A run writes only into the project it started on: when another project is loaded, the run
// finishes and whatever it would still write is dropped.
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from 'react';
import type { DeviceContextValue } from '../device/DeviceProvider';
import type { Notify } from '../notify/notifications';
import { useNotifications } from '../notify/NotificationsContext';
import type { ProjectStoreValue } from '../project/ProjectProvider';
import type { BoundEdits } from '../project/types';
import { createMachine, runEffect, stopTimers, type Machine, type TimerMap } from '../session/machine';
import { testerOwnership, type TesterClaim, type TesterOwnership } from '../session/testerOwner';
import type { Effect } from '../session/types';
import { discoveryReducer } from './reducer';
import { initialDiscoveryState, isDiscoveryRunning, type DiscoveryInput, type DiscoveryState } from './types';
import { keyMarkers } from './view';

interface Latest {
  device: DeviceContextValue;
  notify: Notify;
}

export interface DiscoveryControl {
  state: DiscoveryState;
  send(input: DiscoveryInput): void;
  /** Claims the tester and starts a run over the project's key markers. */
  start(): void;
}

class DiscoveryHost {
  readonly timers: TimerMap = new Map();
  readonly machine: Machine<DiscoveryState, DiscoveryInput>;
  private claim: TesterClaim | null = null;
  // The project of the run under way (or of the last one).
  private loadId = -1;
  private edits: BoundEdits | null = null;
  // Counts the runs: a command of an earlier run that fails late must not stop the next one.
  private runs = 0;

  constructor(
    private readonly latest: { current: Latest },
    private readonly project: ProjectStoreValue,
    private readonly ownership: TesterOwnership,
  ) {
    this.machine = createMachine<DiscoveryState, DiscoveryInput, Effect>(
      (state, input) => discoveryReducer(state, input, { project: this.project.getState().project }),
      initialDiscoveryState,
      (effect, send) => this.carryOut(effect, send),
    );
    // The state of a step is published before its effects run: the tester is freed (and the
    // run's unsent commands dropped) before the closing idle goes out on the plain backend.
    this.machine.subscribe((state) => {
      if (!isDiscoveryRunning(state)) this.release();
    });
  }

  start(): void {
    const { project, loadId } = this.project.getState();
    if (isDiscoveryRunning(this.machine.getState())) return;
    this.claim = this.ownership.claim('discovery', (reason) => this.latest.current.notify(reason, 'warning'));
    if (this.claim === null) return;
    this.runs += 1;
    this.loadId = loadId;
    this.edits = this.project.editsOf(loadId);
    this.machine.send({
      type: 'start',
      markerIds: keyMarkers(project.markers).map((m) => m.id),
      capacitive: project.config.capacitive,
    });
  }

  /** A run whose project was replaced ends; its key presses belong to no open project. */
  projectChanged(): void {
    if (this.project.getState().loadId !== this.loadId && isDiscoveryRunning(this.machine.getState())) {
      this.machine.send({ type: 'finish' });
    }
  }

  dispose(): void {
    stopTimers(this.timers);
    this.release();
  }

  private release(): void {
    this.claim?.release();
    this.claim = null;
  }

  private carryOut(effect: Effect, send: (input: DiscoveryInput) => void): void {
    const run = this.runs;
    switch (effect.type) {
      case 'setStatic':
        this.write(send, (edits) => edits.setStatic(effect.pairs));
        return;
      case 'assign':
        this.write(send, (edits) => edits.assignContact(effect.markerId, effect.contact));
        return;
      case 'unassign':
        this.write(send, (edits) => edits.assignContact(effect.markerId, null));
        return;
      default:
        runEffect(effect, {
          backend: () => {
            const backend = this.latest.current.device.getBackend();
            return this.claim?.held ? this.claim.backend(backend) : backend;
          },
          config: () => this.project.getState().project.config,
          timers: this.timers,
          onTimer: (id) => send({ type: 'timer', id }),
          onIpcError: (call, message) => {
            if (run === this.runs) send({ type: 'ipcError', call, message });
          },
          notify: (message, severity) => this.latest.current.notify(message, severity),
        });
    }
  }

  // A write that finds another project open is dropped, and the run ends.
  private write(send: (input: DiscoveryInput) => void, edit: (edits: BoundEdits) => boolean): void {
    if (this.edits === null || !edit(this.edits)) send({ type: 'finish' });
  }
}

export function useDiscoveryMachine(
  device: DeviceContextValue,
  project: ProjectStoreValue,
  ownership: TesterOwnership = testerOwnership,
): DiscoveryControl {
  const { notify } = useNotifications();
  const latest = useRef<Latest>({ device, notify });
  useLayoutEffect(() => {
    latest.current = { device, notify };
  });
  const [host] = useState(() => new DiscoveryHost(latest, project, ownership));
  const { machine } = host;
  const state = useSyncExternalStore(machine.subscribe, machine.getState);

  useEffect(() => () => host.dispose(), [host]);
  // Told at once, inside the load, before any later tester event can reach the run.
  useEffect(() => project.subscribe(() => host.projectChanged()), [project, host]);

  const { subscribe, connected } = device;
  useEffect(() => subscribe((event) => machine.send({ type: 'device', event })), [subscribe, machine]);

  useEffect(() => {
    if (!connected && isDiscoveryRunning(machine.getState())) {
      machine.send({ type: 'ipcError', call: 'connection', message: 'device disconnected' });
    }
  }, [connected, machine]);

  return { state, send: machine.send, start: () => host.start() };
}
