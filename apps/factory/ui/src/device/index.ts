export {
  AUTO_PORT,
  DEMO_CHOICE,
  DeviceController,
  initialDeviceState,
  isDemoState,
  LIVE_PINS_INTERVAL_MS,
  listedPortChoice,
  type DeviceActions,
  type DeviceControllerOptions,
  type DeviceEventListener,
  type DeviceState,
  type Notification,
  type SerialAccess,
  type Severity,
} from './controller';
export {
  DeviceProvider,
  defaultControllerOptions,
  useDevice,
  useDeviceEvent,
  usePinStates,
  type DeviceContextValue,
} from './DeviceProvider';
export { NotificationSnackbar } from './NotificationSnackbar';
export { PortPicker, type PortPickerExtra, type PortPickerProps } from './PortPicker';
export { portLabel } from './portLabel';
export { SerialAccessDialog, type SerialAccessDialogProps } from './SerialAccessDialog';
export { StatusBar } from './StatusBar';
