// The application frame: menu bar, status bar, the four work tabs with the demo keypad panel
// beside them, and every dialog placed outside the layout.
import Box from '@mui/material/Box';
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { failureText } from '../api/errors';
import { MAKER_WEB_URL } from '../buildInfo';
import { DemoKeypadPanel } from '../demo/DemoPanel';
import { SampleProjectOffer } from './SampleProjectOffer';
import { useDevice } from '../device/DeviceProvider';
import { ProgramNotification } from '../notify/NotificationSnackbar';
import { useNotifications } from '../notify/NotificationsContext';
import { SerialAccessDialog } from '../device/SerialAccessDialog';
import { StatusBar } from '../device/StatusBar';
import { useFirmwareActions } from '../firmware/FirmwareProvider';
import { FirmwareUpdateDialog } from '../firmware/FirmwareUpdateDialog';
import { isRunning as firmwareUpdateRunning } from '../firmware/firmwareView';
import { useProjectStore } from '../project/ProjectProvider';
import { useSessionState, useSessionStore } from '../session/SessionProvider';
import { openExternal } from '../shell/openExternal';
import { appWindow, CLOSE_REQUESTED_EVENT, listen } from '../shell/shell';
import { onboardingDone } from '../tour/onboarding';
import { AppUpdateDialog } from '../update/AppUpdateDialog';
import { useAppUpdater } from '../update/useAppUpdater';
import { TourOverlay, type TourOverlayProps } from '../tour/TourOverlay';
import { useTour } from '../tour/TourProvider';
import { WelcomeDialog } from '../tour/WelcomeDialog';
import { AboutDialog } from './AboutDialog';
import { MenuBar, projectLabel, type MenuActions } from './MenuBar';
import { UnsavedChangesDialog } from './UnsavedChangesDialog';
import { useFrameGuards, type FrameGuards } from './useFrameGuards';
import { useWorkTabs, WorkTabs, WorkTabsProvider } from './WorkTabs';

export interface AppProps {
  /** Replaces the tour's layout measurement (tests). */
  measureTourTarget?: TourOverlayProps['measure'];
}

export function App(props: AppProps) {
  return (
    <WorkTabsProvider>
      <Frame {...props} />
    </WorkTabsProvider>
  );
}

/** The project label, recomputed only when its text changes (not at every edit). */
function useProjectLabel(): string {
  const { getState, subscribe } = useProjectStore();
  return useSyncExternalStore(subscribe, () => {
    const { project, dirty, filePath } = getState();
    return projectLabel(project.meta.name, dirty, filePath);
  });
}

function useQuit(): () => void {
  const { isDesktop } = useDevice();
  const { notify } = useNotifications();
  return useCallback(() => {
    if (!isDesktop) {
      window.close();
      return;
    }
    appWindow.close().catch((error: unknown) => {
      notify(`Could not close the window: ${failureText(error)}`, 'error');
    });
  }, [notify, isDesktop]);
}

/** A close asked by the window manager goes through the same guard as File → Quit. */
function useCloseRequest(guards: FrameGuards, quit: () => void): void {
  const { isDesktop } = useDevice();
  // The subscription lives as long as the frame; each request goes to the guards of that moment.
  const handler = useRef(() => {});
  handler.current = () => guards.projectChange(quit);
  useEffect(() => {
    if (!isDesktop) return undefined;
    let active = true;
    let unlisten: (() => void) | null = null;
    listen(CLOSE_REQUESTED_EVENT, () => handler.current()).then(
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
  }, [isDesktop]);
}

/** Shows the tab of each tour step as the tour reaches it. */
function useTourTabs(): void {
  const { active, index, step } = useTour();
  const { select } = useWorkTabs();
  const tab = step?.tab ?? null;
  useEffect(() => {
    if (active && tab) select(tab);
  }, [active, index, tab, select]);
}

export const FIRMWARE_UPDATE_RUNNING_TEXT = 'Wait until the firmware update has finished';

function Frame({ measureTourTarget }: AppProps) {
  const { state, actions, connected, isDemo, isDesktop } = useDevice();
  const firmware = useFirmwareActions();
  const { notify } = useNotifications();
  const updater = useAppUpdater({ autoCheck: isDesktop, notify });
  const project = useProjectStore();
  const session = useSessionStore();
  const canExport = useSessionState((s) => s.results.length > 0);
  const label = useProjectLabel();
  const guards = useFrameGuards();
  const quit = useQuit();
  const { select } = useWorkTabs();
  const [welcomeOpen, setWelcomeOpen] = useState(() => !onboardingDone());
  const [tourStarted, setTourStarted] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);
  useCloseRequest(guards, quit);
  useTourTabs();

  const menu: MenuActions = {
    newProject: () => guards.projectChange(project.actions.newProject),
    openProject: () => guards.projectChange(() => void project.actions.open()),
    save: () => void project.actions.save(),
    saveAs: () => void project.actions.saveAs(),
    exportCsv: () => void session.actions.exportCsv(),
    quit: () => guards.projectChange(quit),
    welcomeTour: () => setWelcomeOpen(true),
    demoMode: () => guards.procedures(() => void actions.connectDemo()),
    onlineHelp: () => openExternal(MAKER_WEB_URL),
    checkForUpdates: () => void updater.checkNow(),
    updateFirmware: () => guards.procedures(firmware.actions.open),
    about: () => setAboutOpen(true),
  };

  // The install ends in a restart: it passes the guard of Quit, and never cuts a firmware update short.
  const beforeRestart = useCallback(async () => {
    if (firmwareUpdateRunning(firmware.getState().progress)) {
      notify(FIRMWARE_UPDATE_RUNNING_TEXT, 'warning');
      return false;
    }
    return guards.confirmProjectChange();
  }, [firmware, notify, guards]);

  // The tabs and the demo panel follow their own stores: a device event re-renders the frame's
  // bar, not every tab.
  const tabs = useMemo(() => <WorkTabs />, []);
  const demoPanel = useMemo(() => <DemoKeypadPanel />, []);

  const access = state.serialAccess;
  return (
    <Box sx={{ height: '100vh', display: 'flex', flexDirection: 'column', bgcolor: 'background.default', overflow: 'hidden' }}>
      <MenuBar actions={menu} canExport={canExport} connected={connected} projectLabel={label} />
      <AppUpdateDialog updater={updater} productName="KX40B Factory" beforeInstall={beforeRestart} />
      <StatusBar />
      <Box sx={{ flex: 1, minHeight: 0, display: 'flex' }}>
        <Box sx={{ flex: 1, minWidth: 0 }}>
          {tabs}
        </Box>
        {isDemo && connected ? demoPanel : null}
      </Box>
      <WelcomeDialog open={welcomeOpen} onClose={() => setWelcomeOpen(false)} onTourStarting={() => setTourStarted(true)} />
      <TourOverlay measure={measureTourTarget} />
      <SampleProjectOffer waiting={welcomeOpen} withdrawn={tourStarted} onLoaded={() => select('test')} />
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
      <AboutDialog open={aboutOpen} onClose={() => setAboutOpen(false)} />
      <UnsavedChangesDialog
        open={guards.unsaved.open}
        onCancel={guards.unsaved.cancel}
        onDiscard={guards.unsaved.discard}
        onSave={guards.unsaved.save}
      />
      <ProgramNotification />
    </Box>
  );
}
