// The providers root, from the outside in: theme, device (with the firmware dialog's store),
// project, series, tour. Tests inject
// their fakes here, in one place.
import type { ReactNode } from 'react';
import type { DeviceControllerOptions } from './device/controller';
import { DeviceProvider } from './device/DeviceProvider';
import { FirmwareProvider } from './firmware/FirmwareProvider';
import { ThemeProvider } from './frame/ThemeProvider';
import { ProjectProvider, type ProjectProviderOptions } from './project/ProjectProvider';
import { SessionProvider, type SessionProviderOptions } from './session/SessionProvider';
import { TourProvider } from './tour/TourProvider';

/** What tests replace, by provider. */
export interface ProviderOptions {
  /** The testers, the desktop flag and the rule installer. */
  device?: Partial<DeviceControllerOptions>;
  /** The clock, the desktop flag or the notification sink of the project. */
  project?: ProjectProviderOptions;
  /** The clock or the tester ownership of the series. */
  session?: SessionProviderOptions;
}

export interface ProvidersProps {
  children: ReactNode;
  options?: ProviderOptions;
}

export function Providers({ children, options = {} }: ProvidersProps) {
  // A desktop flag given for the device holds for the project's file flows too.
  const desktop = options.device?.isDesktop;
  const projectOptions = desktop === undefined ? options.project : { isDesktop: desktop, ...options.project };
  return (
    <ThemeProvider>
      <DeviceProvider options={options.device}>
        <FirmwareProvider>
          <ProjectProvider options={projectOptions}>
            <SessionProvider options={options.session}>
              <TourProvider>{children}</TourProvider>
            </SessionProvider>
          </ProjectProvider>
        </FirmwareProvider>
      </DeviceProvider>
    </ThemeProvider>
  );
}
