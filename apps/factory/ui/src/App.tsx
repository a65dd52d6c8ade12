// The page until the application frame with its menus exists: the status bar, the work tabs, the
// project's file actions, the live connector, a few controls to drive the tester in use, the
// serial-access dialog, the firmware update dialog, the demo keypad panel with the sample-project
// offer, and the notification. The providers come from main.tsx (Providers).
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Paper from '@mui/material/Paper';
import Stack from '@mui/material/Stack';
import TextField from '@mui/material/TextField';
import Typography from '@mui/material/Typography';
import { useEffect } from 'react';
import { failureText } from './api/errors';
import icon from './assets/128x128.png';
import { DemoKeypadPanel } from './demo/DemoPanel';
import { SampleProjectOffer } from './demo/SampleProjectOffer';
import { useDevice } from './device/DeviceProvider';
import { NotificationSnackbar } from './device/NotificationSnackbar';
import { SerialAccessDialog } from './device/SerialAccessDialog';
import { StatusBar } from './device/StatusBar';
import { FirmwareUpdateDialog } from './firmware/FirmwareUpdateDialog';
import { WorkTabs, WorkTabsProvider } from './frame/WorkTabs';
import { ConnectorView } from './pins/ConnectorView';
import { useProject } from './project/ProjectProvider';
import { appWindow, CLOSE_REQUESTED_EVENT, isDesktopShell, listen } from './shell/shell';
import { AppUpdateDialog, useAppUpdater } from './update';

/** Until a Quit path asks about unsaved work, a close request from the window manager closes at once. */
function useCloseRequest() {
  const { actions, isDesktop } = useDevice();
  useEffect(() => {
    if (!isDesktop) return undefined;
    let active = true;
    let unlisten: (() => void) | null = null;
    listen(CLOSE_REQUESTED_EVENT, () => {
      appWindow.close().catch((error: unknown) => {
        actions.notify(`Could not close the window: ${failureText(error)}`, 'error');
      });
    }).then(
      (stop) => {
        if (active) unlisten = stop;
        else stop();
      },
      () => {},
    );
    return () => {
      active = false;
      unlisten?.();
    };
  }, [actions, isDesktop]);
}

/** New, Open, Save and Save as on the open project, with its name and unsaved mark. */
function ProjectRow() {
  const { state, project, actions } = useProject();
  return (
    <Paper variant="outlined" sx={{ p: 2 }}>
      <Stack direction="row" spacing={1} sx={{ alignItems: 'center', flexWrap: 'wrap' }}>
        <Button size="small" variant="outlined" onClick={actions.newProject}>
          New
        </Button>
        <Button size="small" variant="outlined" onClick={() => void actions.open()}>
          Open
        </Button>
        <Button size="small" variant="contained" onClick={() => void actions.save()}>
          Save
        </Button>
        <Button size="small" variant="outlined" onClick={() => void actions.saveAs()}>
          Save as
        </Button>
        <TextField
          size="small"
          label="Project name"
          value={project.meta.name}
          onChange={(e) => actions.setMeta({ name: e.target.value })}
        />
        {state.dirty && (
          <Typography component="span" title="Unsaved changes" aria-label="Unsaved changes" color="warning.main">
            •
          </Typography>
        )}
        <Typography variant="body2" color="text.secondary" data-testid="project-path" noWrap>
          {state.filePath ?? ''}
        </Typography>
      </Stack>
    </Paper>
  );
}

function DevicePage() {
  const { state, actions, backend, pinStates, connected, isDemo } = useDevice();
  useCloseRequest();
  const appUpdate = useAppUpdater({ autoCheck: isDesktopShell, notify: actions.notify });
  const access = state.serialAccess;
  return (
    <Box sx={{ height: '100%', display: 'flex', flexDirection: 'column', bgcolor: 'background.default' }}>
      <StatusBar />
      <Box sx={{ flex: 1, minHeight: 0, display: 'flex' }}>
        <Box sx={{ flex: 1, overflow: 'auto', p: 3 }}>
          <Stack spacing={2} sx={{ maxWidth: 760 }}>
            <Stack direction="row" spacing={2} sx={{ alignItems: 'center' }}>
              <img src={icon} width={40} height={40} alt="" />
              <Box>
                <Typography variant="h6">KX40B Factory</Typography>
                <Typography variant="body2" color="text.secondary">
                  Preview: the menus of the application frame are not part of this build yet.
                </Typography>
              </Box>
              <Button
                size="small"
                variant="outlined"
                disabled={!connected}
                onClick={actions.openFirmwareUpdate}
                sx={{ ml: 'auto' }}
              >
                Update device firmware…
              </Button>
              <Button size="small" variant="outlined" onClick={() => void appUpdate.checkNow()}>
                Check for updates…
              </Button>
            </Stack>
            <ProjectRow />
            <Paper variant="outlined" sx={{ p: 2 }} data-testid="device-preview">
              <Typography variant="subtitle2" gutterBottom>
                Live connector view
              </Typography>
              <ConnectorView states={pinStates} />
              <Stack direction="row" spacing={1} sx={{ mt: 2 }}>
                <Button
                  size="small"
                  variant="contained"
                  disabled={!connected}
                  onClick={() => void actions.run('Static scan', () => backend.mesStatic())}
                >
                  Static scan
                </Button>
                <Button
                  size="small"
                  variant="outlined"
                  disabled={!connected}
                  onClick={() => void actions.run('Key scan', () => backend.mesButtonMech())}
                >
                  Key scan
                </Button>
                <Button
                  size="small"
                  variant="outlined"
                  disabled={!connected}
                  onClick={() => void actions.run('Idle', () => backend.idle())}
                >
                  Idle
                </Button>
              </Stack>
            </Paper>
          </Stack>
          <Paper variant="outlined" sx={{ mt: 2, height: 'calc(100vh - 72px)', minHeight: 560, overflow: 'hidden' }}>
            <WorkTabs />
          </Paper>
        </Box>
        {isDemo && connected && <DemoKeypadPanel />}
      </Box>
      <SerialAccessDialog
        open={access !== null}
        path={access?.path ?? null}
        canFix={access?.canFix ?? false}
        busy={access?.busy ?? false}
        error={access?.error ?? null}
        onInstall={() => void actions.fixSerialAccess()}
        onClose={actions.dismissSerialAccess}
      />
      <FirmwareUpdateDialog />
      <AppUpdateDialog updater={appUpdate} productName="KX40B Factory" />
      <SampleProjectOffer />
      <NotificationSnackbar notification={state.snackbar} onClose={actions.dismissSnackbar} />
    </Box>
  );
}

/** The page; main.tsx puts it inside the providers root. */
export function App() {
  return (
    <WorkTabsProvider>
      <DevicePage />
    </WorkTabsProvider>
  );
}
