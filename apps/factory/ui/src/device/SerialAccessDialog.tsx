import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import Stack from '@mui/material/Stack';
import Typography from '@mui/material/Typography';
import LockOpenIcon from '@mui/icons-material/LockOpen';
import type { ReactNode } from 'react';

export interface SerialAccessDialogProps {
  open: boolean;
  path: string | null;
  canFix: boolean;
  busy: boolean;
  error: string | null;
  onInstall: () => void;
  onClose: () => void;
}

const INSTALL_RULE_COMMAND =
  'sudo cp 70-kx40b.rules /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm trigger';
const DIALOUT_COMMAND = 'sudo usermod -aG dialout $USER';

function Code({ children }: { children: ReactNode }) {
  return (
    <Box component="code" sx={{ fontFamily: 'monospace', fontSize: '0.9em' }}>
      {children}
    </Box>
  );
}

/** A command to copy: one click selects the whole text. */
function CommandBlock({ children }: { children: string }) {
  return (
    <Box
      component="pre"
      sx={{
        m: 0,
        mt: 1,
        p: 1,
        fontFamily: 'monospace',
        fontSize: '0.8rem',
        bgcolor: 'action.hover',
        borderRadius: 1,
        overflowX: 'auto',
        userSelect: 'all',
        WebkitUserSelect: 'all',
      }}
    >
      {children}
    </Box>
  );
}

export function SerialAccessDialog({ open, path, canFix, busy, error, onInstall, onClose }: SerialAccessDialogProps) {
  return (
    <Dialog open={open} maxWidth="sm" fullWidth onClose={() => (busy ? undefined : onClose())}>
      <DialogTitle sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
        <LockOpenIcon color="primary" />
        Serial port access needed
      </DialogTitle>
      <DialogContent>
        <Stack spacing={2}>
          <Typography variant="body2">
            The KX40B was found{path ? ` on ${path}` : ''}, but the system refused to open the port for your user
            account.
          </Typography>
          {canFix ? (
            <Typography variant="body2">
              Install the KX40B udev rule to grant access permanently. An administrator password prompt will appear;
              the device becomes usable right away, no replug needed.
            </Typography>
          ) : (
            <Box>
              <Typography variant="body2">
                On Linux, either install the udev rule shipped with the app (<Code>docs/udev/70-kx40b.rules</Code> in
                the sources, <Code>/usr/lib/udev/rules.d/</Code> from the .deb package):
              </Typography>
              <CommandBlock>{INSTALL_RULE_COMMAND}</CommandBlock>
            </Box>
          )}
          <Box>
            <Typography variant="body2" color="text.secondary">
              {canFix ? 'Alternatively, add' : 'Or add'} your user to the <Code>dialout</Code> group and log out and
              back in:
            </Typography>
            <CommandBlock>{DIALOUT_COMMAND}</CommandBlock>
          </Box>
          {error && <Alert severity="error">{error}</Alert>}
        </Stack>
      </DialogContent>
      <DialogActions>
        <Button onClick={onClose} disabled={busy}>
          Close
        </Button>
        {canFix && (
          <Button variant="contained" startIcon={<LockOpenIcon />} onClick={onInstall} disabled={busy}>
            {busy ? 'Installing…' : 'Install udev rule'}
          </Button>
        )}
      </DialogActions>
    </Dialog>
  );
}
