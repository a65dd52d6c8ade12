// The firmware update dialog: reads the firmware the device reports and the dialog's own store,
// and calls its three actions; nothing closes it while an update runs.
import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import LinearProgress from '@mui/material/LinearProgress';
import Typography from '@mui/material/Typography';
import { CONTACT_URL } from '../buildInfo';
import { useDevice } from '../device/DeviceProvider';
import { useProcedureGuard } from '../session/guard';
import { openExternal } from '../shell/openExternal';
import { useFirmware } from './FirmwareProvider';
import { firmwareDialogModel, type FirmwareView } from './firmwareView';

function ViewBody({ view }: { view: FirmwareView }) {
  switch (view.kind) {
    case 'running':
      return (
        <Box>
          <Typography variant="body2" gutterBottom>
            {view.text}
          </Typography>
          {view.percent === null ? (
            <LinearProgress variant="indeterminate" />
          ) : (
            <>
              <LinearProgress variant="determinate" value={view.percent} />
              <Typography variant="caption" color="text.secondary">
                {`${view.percent}%`}
              </Typography>
            </>
          )}
        </Box>
      );
    case 'done':
    case 'upToDate':
      return <Alert severity="success">{view.text}</Alert>;
    case 'failed':
      return <Alert severity="error">{view.text}</Alert>;
    case 'unsupported':
      return <Alert severity="warning">{view.text}</Alert>;
    case 'available':
      return (
        <Typography variant="body2">
          A new firmware is available: <b>{view.current}</b> → <b>{view.bundled}</b>. The update takes a few seconds
          over USB; the device restarts automatically.
        </Typography>
      );
    default:
      return <Typography variant="body2">{view.text}</Typography>;
  }
}

export function FirmwareUpdateDialog() {
  const { firmware } = useDevice().state;
  const { state, actions } = useFirmware();
  const guard = useProcedureGuard();
  const { running, view, buttons } = firmwareDialogModel(firmware, state.progress);
  const close = () => {
    if (!running) actions.close();
  };
  return (
    <Dialog open={state.dialogOpen} maxWidth="xs" fullWidth onClose={close}>
      <DialogTitle>Firmware update</DialogTitle>
      <DialogContent>
        <ViewBody view={view} />
      </DialogContent>
      <DialogActions>
        {buttons.contact && <Button onClick={() => openExternal(CONTACT_URL)}>Contact Norvelix</Button>}
        <Button onClick={close} disabled={buttons.close.disabled}>
          {buttons.close.label}
        </Button>
        {buttons.update !== null && (
          <Button variant="contained" onClick={() => guard(() => void actions.update())}>
            {buttons.update}
          </Button>
        )}
      </DialogActions>
    </Dialog>
  );
}
