export * from './types';
export * from './errors';
export { commandApi, type CommandApi } from './commands';
export { onConnectionState, onDeviceError, onDeviceEvent, onFwUpdate } from './events';
export { realBackend, type DeviceBackend } from './backend';
export { CommandQueue, commandQueue, queuedBackend } from './queue';
