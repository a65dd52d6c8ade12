// The testers and settings of the running page, without React, so the page can start its
// device controller before the UI is loaded (startEarly.ts).
import { realBackend } from '../api/backend';
import { commandApi } from '../api/commands';
import { queuedBackend } from '../api/queue';
import { demoDevice } from '../demo/DemoDevice';
import { isDesktopShell } from '../shell/shell';
import type { DeviceControllerOptions } from './controller';

export function defaultControllerOptions(): DeviceControllerOptions {
  return {
    real: queuedBackend(realBackend),
    demo: queuedBackend(demoDevice),
    isDesktop: isDesktopShell,
    installUdevRule: () => commandApi.installUdevRule(),
  };
}
