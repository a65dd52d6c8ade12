// The Discovery tab's one machine: created on first render and kept, with its timers, until the
// tab is removed. It owns the tester while a run goes on, so that neither the series nor the
// reference scan can start under it, and its unsent commands are dropped when the run ends.
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from 'react';
import type { DeviceContextValue } from '../device/DeviceProvider';
import type { Project, ProjectActions } from '../project/types';
import { createMachine, runEffect, stopTimers, type Machine, type TimerMap } from '../session/machine';
import { testerOwnership, type TesterClaim, type TesterOwnership } from '../session/testerOwner';
import type { Effect } from '../session/types';
import { discoveryReducer } from './reducer';
import { initialDiscoveryState, isDiscoveryRunning, type DiscoveryInput, type DiscoveryState } from './types';
import { keyMarkers } from './view';

interface Latest {
  device: DeviceContextValue;
  project: Project;
  projectActions: ProjectActions;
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
  // Counts the runs: a command of an earlier run that fails late must not stop the next one.
  private runs = 0;

  constructor(
    private readonly latest: { current: Latest },
    private readonly ownership: TesterOwnership,
  ) {
    this.machine = createMachine<DiscoveryState, DiscoveryInput, Effect>(
      (state, input) => discoveryReducer(state, input, { project: this.latest.current.project }),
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
    const { device, project } = this.latest.current;
    if (isDiscoveryRunning(this.machine.getState())) return;
    this.claim = this.ownership.claim('discovery', (reason) => device.actions.notify(reason, 'warning'));
    if (this.claim === null) return;
    this.runs += 1;
    this.machine.send({
      type: 'start',
      markerIds: keyMarkers(project.markers).map((m) => m.id),
      capacitive: project.config.capacitive,
    });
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
    const { projectActions } = this.latest.current;
    const run = this.runs;
    switch (effect.type) {
      case 'setStatic':
        projectActions.setStatic(effect.pairs);
        return;
      case 'assign':
        projectActions.assignContact(effect.markerId, effect.contact);
        return;
      case 'unassign':
        projectActions.assignContact(effect.markerId, null);
        return;
      default:
        runEffect(effect, {
          backend: () => {
            const backend = this.latest.current.device.getBackend();
            return this.claim?.held ? this.claim.backend(backend) : backend;
          },
          config: () => this.latest.current.project.config,
          timers: this.timers,
          onTimer: (id) => send({ type: 'timer', id }),
          onIpcError: (call, message) => {
            if (run === this.runs) send({ type: 'ipcError', call, message });
          },
          notify: (message, severity) => this.latest.current.device.actions.notify(message, severity),
        });
    }
  }
}

export function useDiscoveryMachine(
  device: DeviceContextValue,
  project: Project,
  projectActions: ProjectActions,
  ownership: TesterOwnership = testerOwnership,
): DiscoveryControl {
  const latest = useRef<Latest>({ device, project, projectActions });
  useLayoutEffect(() => {
    latest.current = { device, project, projectActions };
  });
  const [host] = useState(() => new DiscoveryHost(latest, ownership));
  const { machine } = host;
  const state = useSyncExternalStore(machine.subscribe, machine.getState);

  useEffect(() => () => host.dispose(), [host]);

  const { subscribe, connected } = device;
  useEffect(() => subscribe((event) => machine.send({ type: 'device', event })), [subscribe, machine]);

  useEffect(() => {
    if (!connected && isDiscoveryRunning(machine.getState())) {
      machine.send({ type: 'ipcError', call: 'connection', message: 'device disconnected' });
    }
  }, [connected, machine]);

  return { state, send: machine.send, start: () => host.start() };
}
