import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import Link from '@mui/material/Link';
import Typography from '@mui/material/Typography';
import { formatVersion } from '../api/types';
import { APP_VERSION, MAKER_WEB_HOST, MAKER_WEB_URL } from '../buildInfo';
import { useDevice } from '../device/DeviceProvider';
import { openExternal } from '../shell/openExternal';

export function AboutDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { state } = useDevice();
  const { connection } = state;
  return (
    <Dialog open={open} onClose={onClose} maxWidth="xs" fullWidth>
      <DialogTitle sx={{ textAlign: 'center' }}>About KX40B Factory</DialogTitle>
      <DialogContent sx={{ textAlign: 'center' }}>
        <Typography variant="h5" gutterBottom>
          KX40B Factory
        </Typography>
        <Typography variant="body2">Version {APP_VERSION}</Typography>
        <Typography variant="body2" color="text.secondary">
          {connection.state === 'connected'
            ? `Device firmware ${formatVersion(connection.info.firmware)} on ${connection.info.port}`
            : 'No device connected'}
        </Typography>
        <Typography variant="body2" sx={{ mt: 2 }}>
          by NORVELIX
        </Typography>
        <Link
          component="button"
          variant="body2"
          onClick={() => openExternal(MAKER_WEB_URL)}
        >
          {MAKER_WEB_HOST}
        </Link>
      </DialogContent>
      <DialogActions sx={{ justifyContent: 'center' }}>
        <Button variant="contained" onClick={onClose}>
          OK
        </Button>
      </DialogActions>
    </Dialog>
  );
}
