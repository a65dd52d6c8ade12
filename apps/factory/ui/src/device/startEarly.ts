// The page's device controller, started before the UI renders: its questions at start (the
// connection, the ports) go out while the rest of the UI still loads, and their answers are
// there when it first renders. The page's DeviceProvider takes it over.
import { DeviceController } from './controller';
import { defaultControllerOptions } from './defaults';

let early: DeviceController | null = null;

export function startDeviceEarly(): void {
  if (early) return;
  early = new DeviceController(defaultControllerOptions());
  early.start();
}

/** The controller started early, handed out once; null when there is none. */
export function takeEarlyController(): DeviceController | null {
  const controller = early;
  early = null;
  return controller;
}
