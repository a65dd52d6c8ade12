// The one-time offer of the sample project when the demo is connected and the open project is
// still untouched and empty.
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogContentText from '@mui/material/DialogContentText';
import DialogTitle from '@mui/material/DialogTitle';
import { useEffect, useState } from 'react';
import { useDevice } from '../device/DeviceProvider';
import { useProject } from '../project/ProjectProvider';
import { useProcedureGuard } from '../session/guard';
import { sampleProject } from '../demo/sampleProject';

export interface SampleProjectOfferProps {
  /** The welcome dialog is open: the offer waits until it closes. */
  waiting?: boolean;
  /** The tour has started: the offer counts as made and closes. */
  withdrawn?: boolean;
  /** Called after the sample project was loaded (the frame shows the "test" tab). */
  onLoaded?: () => void;
}

export function SampleProjectOffer({ waiting = false, withdrawn = false, onLoaded }: SampleProjectOfferProps) {
  const { connected, isDemo } = useDevice();
  const { state, actions } = useProject();
  const guard = useProcedureGuard();
  // Made at most once per run: the flag outlives the dialog.
  const [made, setMade] = useState(false);
  const [open, setOpen] = useState(false);
  const { project, dirty } = state;
  const untouched = project.markers.length === 0 && project.image === null && !dirty;

  useEffect(() => {
    if (withdrawn) {
      setMade(true);
      setOpen(false);
    } else if (!made && !waiting && isDemo && connected && untouched) {
      setMade(true);
      setOpen(true);
    }
  }, [withdrawn, made, waiting, isDemo, connected, untouched]);

  const loadSample = () =>
    guard(() => {
      actions.loadProject(sampleProject());
      setOpen(false);
      onLoaded?.();
    });

  return (
    <Dialog open={open} onClose={() => setOpen(false)} maxWidth="xs" fullWidth>
      <DialogTitle>Load the sample project?</DialogTitle>
      <DialogContent>
        <DialogContentText>
          The demo device works with any project, but a sample 4×3 keypad with two LEDs is bundled so you can start a
          test series right away.
        </DialogContentText>
      </DialogContent>
      <DialogActions>
        <Button onClick={() => setOpen(false)}>Start empty</Button>
        <Button variant="contained" onClick={loadSample}>
          Load sample
        </Button>
      </DialogActions>
    </Dialog>
  );
}
