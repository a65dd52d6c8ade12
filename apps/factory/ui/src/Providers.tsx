// The providers root, from the outside in: theme, device, project, series (the tour nests inside
// as it arrives). Tests inject their fakes here, in one place.
import CssBaseline from '@mui/material/CssBaseline';
import { createTheme, ThemeProvider } from '@mui/material/styles';
import type { ReactNode } from 'react';
import type { DeviceControllerOptions } from './device/controller';
import { DeviceProvider } from './device/DeviceProvider';
import { ProjectProvider, type ProjectProviderOptions } from './project/ProjectProvider';
import { SessionProvider, type SessionProviderOptions } from './session/SessionProvider';

/** What tests replace, by provider. */
export interface ProviderOptions {
  /** The testers, the desktop flag and the rule installer. */
  device?: Partial<DeviceControllerOptions>;
  /** The clock, the desktop flag or the notification sink of the project. */
  project?: ProjectProviderOptions;
  /** The clock or the tester ownership of the series. */
  session?: SessionProviderOptions;
}

// The light theme until the frame's colour-mode provider takes this place.
const theme = createTheme({
  palette: {
    primary: { main: '#0b7285' },
    success: { main: '#1f8a4c' },
    error: { main: '#c92a2a' },
    warning: { main: '#e8590c' },
    background: { default: '#f4f5f7', paper: '#ffffff' },
  },
  shape: { borderRadius: 8 },
  typography: {
    fontFamily: '"Segoe UI", system-ui, -apple-system, Roboto, Helvetica, Arial, sans-serif',
    button: { textTransform: 'none', fontWeight: 600 },
  },
});

export interface ProvidersProps {
  children: ReactNode;
  options?: ProviderOptions;
}

export function Providers({ children, options = {} }: ProvidersProps) {
  return (
    <ThemeProvider theme={theme}>
      <CssBaseline />
      <DeviceProvider options={options.device}>
        <ProjectProvider options={options.project}>
          <SessionProvider options={options.session}>{children}</SessionProvider>
        </ProjectProvider>
      </DeviceProvider>
    </ThemeProvider>
  );
}
