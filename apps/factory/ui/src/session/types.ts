// Records of a production series and the inputs, effects and state of its machine.
import type { DeviceEvent, MeasurePair } from '../api/types';
import type { Contact } from '../project/types';
import type { Severity } from '../notify/notifications';

export type FailureKind = 'led' | 'static' | 'button' | 'unexpected' | 'timeout';

export interface Failure {
  kind: FailureKind;
  /** Marker name; only for "led" and "button". */
  name?: string;
  detail: string;
}

export type ButtonStatus = 'untested' | 'ok' | 'missing';

export interface KeypadResult {
  index: number;
  serial: string;
  startedAt: string;
  endedAt: string;
  durationMs: number;
  verdict: 'PASS' | 'FAIL';
  failures: Failure[];
  buttons: Record<string, ButtonStatus>;
  failedLeds: string[];
  staticOk: boolean;
}

export type TimerId = 'detect' | 'dut' | 'calib';

export type SessionInput =
  | { type: 'start'; csvPath: string | null; demo: boolean }
  | { type: 'stop' }
  | { type: 'skipDetect' }
  | { type: 'nextDut' }
  | { type: 'setSerial'; serial: string }
  | { type: 'device'; event: DeviceEvent }
  | { type: 'timer'; id: TimerId }
  | { type: 'disconnected' }
  | { type: 'ipcError'; call: IpcCall; message: string };

export type IpcCall =
  | 'idle'
  | 'set_config'
  | 'detect_insert'
  | 'detect_remove'
  | 'mes_static'
  | 'mes_button_mech'
  | 'mes_button_cap'
  | 'buz_ok'
  | 'buz_err';

/** Every effect type of the application, the discovery procedure's included. */
export type Effect =
  | { type: 'ipc'; call: Exclude<IpcCall, 'mes_button_cap'> }
  | { type: 'ipc'; call: 'mes_button_cap'; pins: number[] }
  | { type: 'timer'; id: string; ms: number }
  | { type: 'cancelTimer'; id: string }
  | { type: 'notify'; message: string; severity: Severity }
  | { type: 'appendCsv'; text: string }
  | { type: 'setStatic'; pairs: MeasurePair[] }
  | { type: 'assign'; markerId: string; contact: Contact }
  | { type: 'unassign'; markerId: string };

export interface KeyProgress {
  seen: string[];
  unexpected: string[];
}

export type SessionPhase =
  | { name: 'idle' }
  | { name: 'waiting_insert' }
  | { name: 'static_scan' }
  | { name: 'buttons'; calibrated: boolean; progress: KeyProgress }
  | { name: 'waiting_remove' };

export interface SessionState {
  active: boolean;
  phase: SessionPhase;
  startedAt: string | null;
  csvPath: string | null;
  demo: boolean;
  serial: string;
  dutIndex: number;
  dutStartedAt: number | null;
  results: KeypadResult[];
  passCount: number;
  failCount: number;
  dutDeadline: number | null;
}

export interface SessionActions {
  /** Starts a series; with `withCsv`, a live CSV file is asked for first in the desktop shell. */
  start(withCsv: boolean): Promise<void>;
  stop(): void;
  skipDetect(): void;
  nextDut(): void;
  setSerial(serial: string): void;
  exportCsv(): Promise<void>;
}

export interface SessionContextValue {
  session: SessionState;
  actions: SessionActions;
}
