// One thin wrapper per backend command, called by name with its arguments object.
import { invoke } from '../shell/shell';
import { toConnectError } from './errors';
import type {
  Base64File,
  ConnectionInfo,
  FirmwareInfo,
  FirmwareVersion,
  PortEntry,
} from './types';

async function connect(port?: string | null): Promise<ConnectionInfo> {
  try {
    return await invoke<ConnectionInfo>('connect', { port: port ?? null });
  } catch (error) {
    throw toConnectError(error);
  }
}

export const commandApi = {
  listPorts: () => invoke<PortEntry[]>('list_ports', {}),
  connect,
  installUdevRule: () => invoke<null>('install_udev_rule', {}),
  disconnect: () => invoke<null>('disconnect', {}),
  getConnection: () => invoke<ConnectionInfo | null>('get_connection', {}),
  ping: () => invoke<FirmwareVersion>('ping', {}),
  setConfig: (sensitivity: number, buzzer: number) =>
    invoke<null>('set_config', { sensitivity, buzzer }),
  detectInsert: () => invoke<null>('detect_insert', {}),
  detectRemove: () => invoke<null>('detect_remove', {}),
  mesStatic: () => invoke<null>('mes_static', {}),
  mesButtonMech: () => invoke<null>('mes_button_mech', {}),
  mesButtonCap: (pins: number[]) => invoke<null>('mes_button_cap', { pins }),
  buzErr: () => invoke<null>('buz_err', {}),
  buzOk: () => invoke<null>('buz_ok', {}),
  idle: () => invoke<null>('idle', {}),
  saveTextFile: (path: string, contents: string) =>
    invoke<null>('save_text_file', { path, contents }),
  readTextFile: (path: string) => invoke<string>('read_text_file', { path }),
  appendTextFile: (path: string, contents: string) =>
    invoke<null>('append_text_file', { path, contents }),
  readFileBase64: (path: string) => invoke<Base64File>('read_file_base64', { path }),
  firmwareInfo: () => invoke<FirmwareInfo>('firmware_info', {}),
  updateFirmware: () => invoke<FirmwareVersion>('update_firmware', {}),
};

export type CommandApi = typeof commandApi;
