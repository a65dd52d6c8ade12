// The first-run welcome: explains the program and starts the guided tour with the demo tester
// and the sample project.
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import Stack from '@mui/material/Stack';
import Typography from '@mui/material/Typography';
import PlayArrowIcon from '@mui/icons-material/PlayArrow';
import UsbIcon from '@mui/icons-material/Usb';
import { useState } from 'react';
import icon from '../assets/128x128.png';
import { sampleProject } from '../demo/sampleProject';
import { isDemoState } from '../device/controller';
import { useDevice } from '../device/DeviceProvider';
import { useProject } from '../project/ProjectProvider';
import { useProcedureGuard } from '../session/guard';
import { markOnboardingDone } from './onboarding';
import { useTour } from './TourProvider';

export interface WelcomeDialogProps {
  open: boolean;
  onClose: () => void;
  /** Called when the tour starts, before the demo is connected (the sample offer counts as made). */
  onTourStarting?: () => void;
}

export function WelcomeDialog({ open, onClose, onTourStarting }: WelcomeDialogProps) {
  const device = useDevice();
  const { state: projectState, actions: projectActions } = useProject();
  const guard = useProcedureGuard();
  const tour = useTour();
  const [busy, setBusy] = useState(false);
  const [confirming, setConfirming] = useState(false);

  const dismiss = () => {
    // While the demo is being connected the dialog cannot be dismissed: the tour would still start.
    if (busy) return;
    markOnboardingDone();
    setConfirming(false);
    onClose();
  };

  const startTour = async () => {
    setConfirming(false);
    onTourStarting?.();
    setBusy(true);
    try {
      if (!(device.connected && device.isDemo)) await device.actions.connectDemo();
      const now = device.getState();
      if (!(now.connection.state === 'connected' && isDemoState(now))) return;
      // Connecting took a while: the project is replaced only if nothing started meanwhile.
      guard(() => {
        projectActions.loadProject(sampleProject());
        markOnboardingDone();
        onClose();
        tour.actions.start();
      });
    } finally {
      setBusy(false);
    }
  };

  // The tour replaces the project and the tester, which a running procedure must keep.
  const takeTour = () => {
    guard(() => {
      if (projectState.dirty) setConfirming(true);
      else void startTour();
    });
  };
  const confirmTour = () => {
    guard(() => void startTour());
  };

  return (
    <Dialog open={open} onClose={dismiss} maxWidth="sm" fullWidth>
      <DialogContent>
        <Stack direction="row" spacing={2} sx={{ alignItems: 'center', mb: 2 }}>
          <img src={icon} width={48} height={48} alt="" />
          <Box>
            <Typography variant="h6">Welcome to KX40B Factory</Typography>
            <Typography variant="body2" color="text.secondary">
              Production testing of membrane keypads with the NORVELIX KX40B
            </Typography>
          </Box>
        </Stack>
        {confirming ? (
          <Typography>
            The current project has unsaved changes. The tour replaces it with the sample project — discard those
            changes?
          </Typography>
        ) : (
          <>
            <Typography sx={{ mb: 1.5 }}>
              Describe a keypad once (picture, keys, LEDs), map its contacts with the tester, then test keypads one
              after another with a PASS/FAIL verdict and a CSV log.
            </Typography>
            <Typography>
              No tester at hand? A <b>demo device</b> simulates the KX40B and a sample keypad, and a short guided tour
              walks you through the app. You can skip it at any time and replay it later from{' '}
              <b>Help → Welcome tour</b>.
            </Typography>
          </>
        )}
      </DialogContent>
      <DialogActions>
        {confirming ? (
          <>
            <Button onClick={() => setConfirming(false)}>Cancel</Button>
            <Button variant="contained" color="error" onClick={confirmTour}>
              Discard and start the tour
            </Button>
          </>
        ) : (
          <>
            <Button startIcon={<UsbIcon />} disabled={busy} onClick={dismiss}>
              I have an KX40B, skip
            </Button>
            <Box sx={{ flex: 1 }} />
            <Button variant="contained" startIcon={<PlayArrowIcon />} disabled={busy} onClick={takeTour}>
              {busy ? 'Connecting the demo…' : 'Take the tour with the demo keypad'}
            </Button>
          </>
        )}
      </DialogActions>
    </Dialog>
  );
}
