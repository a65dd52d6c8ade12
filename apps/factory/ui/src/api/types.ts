// JSON shapes of the backend's replies and events, used as they arrive.

export interface FirmwareVersion {
  major: number;
  minor: number;
  patch: number;
}

export interface ConnectionInfo {
  port: string;
  firmware: FirmwareVersion;
  serial_number: string | null;
}

export type ConnectionState =
  | { state: 'disconnected'; reason?: string }
  | { state: 'connecting'; port?: string }
  | { state: 'connected'; info: ConnectionInfo };

export interface PortEntry {
  path: string;
  vid: number | null;
  pid: number | null;
  serial_number: string | null;
  manufacturer: string | null;
  product: string | null;
  interface: number | null;
  is_kx40b: boolean;
}

export interface FirmwareInfo {
  bundled: FirmwareVersion;
  current?: FirmwareVersion;
  update_available: boolean;
  can_self_update: boolean;
}

export const PIN_STATES = [
  'NOT_CONNECTED',
  'LED_A',
  'LED_C',
  'LED_AC',
  'SHORT',
  'COM',
  'BUT0',
  'BUT1',
  'TCH0',
  'TCH1',
] as const;

export type PinState = (typeof PIN_STATES)[number];

export interface MeasurePair {
  pin_a: number;
  state_a: PinState;
  pin_b: number;
  state_b: PinState;
  vdrop_ab: number;
  vdrop_ba: number;
}

export interface PinEntry {
  pin: number;
  state: PinState;
}

export type DeviceEvent =
  | { kind: 'insert' }
  | { kind: 'remove' }
  | { kind: 'calib_done' }
  | { kind: 'static_measure'; payload: { pairs: MeasurePair[] } }
  | { kind: 'button_mech'; payload: { pairs: MeasurePair[] } }
  | { kind: 'button_cap'; payload: { pins: PinEntry[] } }
  | { kind: 'ack'; payload: { endpoint: string } }
  | { kind: 'unknown'; payload: { endpoint: number; data: number[] } };

export interface DeviceErrorEvent {
  message: string;
}

export type FwUpdatePhase = 'entering' | 'flashing' | 'verifying' | 'done' | 'error';

export interface FwUpdateEvent {
  phase: FwUpdatePhase;
  progress?: number;
  message?: string;
}

export interface Base64File {
  data_url: string;
  mime: string;
  size: number;
}

export function formatVersion(v: FirmwareVersion): string {
  return `V${v.major}.${v.minor}.${v.patch}`;
}
