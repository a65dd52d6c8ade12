// The offer of a newer release of the program: its notes, then its download and install with
// progress. Nothing closes it while the install runs. Release notes come from outside and are
// shown as text only.
import DownloadIcon from '@mui/icons-material/Download';
import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import LinearProgress from '@mui/material/LinearProgress';
import Typography from '@mui/material/Typography';
import { useRef } from 'react';
import type { UpdateOffer } from '../shell/shell';
import { itemLabel, parseReleaseNotes } from './parseReleaseNotes';
import { installCaption, releasedText } from './updateView';
import type { AppUpdater } from './useAppUpdater';

export interface AppUpdateDialogProps {
  updater: AppUpdater;
  productName: string;
  /**
   * Asked before "Install now" starts the install, which ends in a restart: the frame's guard
   * (no running series, unsaved changes offered for saving). False leaves everything as it is.
   */
  beforeInstall?: () => Promise<boolean>;
}

function NoteItem({ text }: { text: string }) {
  const labelled = itemLabel(text);
  return (
    <Box component="ul" sx={{ my: 0.25, pl: 3 }}>
      <Typography component="li" variant="body2">
        {labelled ? (
          <>
            <Box component="span" sx={{ fontWeight: 600, mr: 0.5 }}>
              {`${labelled.label}:`}
            </Box>
            {labelled.rest}
          </>
        ) : (
          text
        )}
      </Typography>
    </Box>
  );
}

function ReleaseNotes({ body }: { body: string | undefined }) {
  const entries = parseReleaseNotes(body);
  if (entries.length === 0) {
    return (
      <Typography variant="body2" color="text.secondary">
        No release notes provided.
      </Typography>
    );
  }
  return (
    <Box>
      {entries.map((entry, index) =>
        entry.kind === 'heading' ? (
          <Typography key={index} variant="subtitle2" sx={{ fontWeight: 700, mt: 1 }}>
            {entry.text}
          </Typography>
        ) : (
          <NoteItem key={index} text={entry.text} />
        ),
      )}
    </Box>
  );
}

export function AppUpdateDialog({ updater, productName, beforeInstall }: AppUpdateDialogProps) {
  const { update, installing, progress, error } = updater;
  // The last offer stays on screen while the dialog fades out.
  const last = useRef<UpdateOffer | null>(null);
  if (update) last.current = update;
  const offer = update ?? last.current;
  const asking = useRef(false);

  const onInstall = async () => {
    if (asking.current) return;
    if (beforeInstall) {
      asking.current = true;
      let go = false;
      try {
        go = await beforeInstall();
      } catch {
        go = false;
      } finally {
        asking.current = false;
      }
      if (!go) return;
    }
    await updater.install();
  };

  return (
    <Dialog open={update !== null} onClose={() => updater.dismiss()} maxWidth="sm" fullWidth>
      {offer && (
        <>
          <DialogTitle sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
            <DownloadIcon color="primary" />
            {`${productName} ${offer.version} is available`}
          </DialogTitle>
          <DialogContent>
            <Typography variant="body2" color="text.secondary" gutterBottom>
              {`You have ${offer.currentVersion}${releasedText(offer.date)}`}
            </Typography>
            <ReleaseNotes body={offer.body} />
            {installing && (
              <Box sx={{ mt: 2 }}>
                <Typography variant="caption">{installCaption(progress)}</Typography>
                {progress === null ? (
                  <LinearProgress variant="indeterminate" />
                ) : (
                  <LinearProgress variant="determinate" value={progress} />
                )}
              </Box>
            )}
            {error !== null && (
              <Alert severity="error" sx={{ mt: 2 }}>
                {`Update failed: ${error}`}
              </Alert>
            )}
          </DialogContent>
          <DialogActions>
            <Button onClick={() => updater.dismiss()} disabled={installing}>
              Later
            </Button>
            <Button variant="contained" onClick={() => void onInstall()} disabled={installing}>
              {installing ? 'Installing…' : 'Install now'}
            </Button>
          </DialogActions>
        </>
      )}
    </Dialog>
  );
}
