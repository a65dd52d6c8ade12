export * from './types';
export * from './errors';
export { commandApi, type CommandApi } from './commands';
export { onConnectionState, onDeviceError, onDeviceEvent, onFwUpdate } from './events';
export { realBackend, type DeviceBackend } from './backend';
export {
  CommandCancelled,
  CommandQueue,
  CommandScope,
  commandQueue,
  isCommandCancelled,
  queuedBackend,
  scopedBackend,
  type CommandRunner,
} from './queue';
