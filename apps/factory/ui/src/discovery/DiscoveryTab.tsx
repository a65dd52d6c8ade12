// The Discovery tab: learns the key contacts of a project from a known-good keypad, one key
// marker at a time, and shows the mapping as it grows.
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Chip from '@mui/material/Chip';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogContentText from '@mui/material/DialogContentText';
import DialogTitle from '@mui/material/DialogTitle';
import List from '@mui/material/List';
import ListItemButton from '@mui/material/ListItemButton';
import Paper from '@mui/material/Paper';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import ArrowBackIcon from '@mui/icons-material/ArrowBack';
import PlayArrowIcon from '@mui/icons-material/PlayArrow';
import ReplayIcon from '@mui/icons-material/Replay';
import SkipNextIcon from '@mui/icons-material/SkipNext';
import StopIcon from '@mui/icons-material/Stop';
import { useRef } from 'react';
import { useDevice } from '../device/DeviceProvider';
import { usePinStates } from '../pins/LivePinsContext';
import { KEY_COLOUR, MarkerCanvas } from '../canvas/MarkerCanvas';
import { ConnectorView } from '../pins/ConnectorView';
import { useProject, useProjectStore } from '../project/ProjectProvider';
import { useSessionState } from '../session/SessionProvider';
import { TESTER_BUSY_REASON, useTesterOwner } from '../session/testerOwner';
import { MONO_FONT } from '../util/fonts';
import { isDiscoveryRunning } from './types';
import { useDiscoveryMachine } from './useDiscoveryMachine';
import {
  conflictText,
  HINT_NO_KEYS,
  HINT_NOT_CONNECTED,
  keyChip,
  keyMarkers,
  markerStatuses,
  progressText,
  statusText,
} from './view';

const card = { p: 1.5, minWidth: 0, minHeight: 0 } as const;

/**
 * The live pins re-render this view alone: a key event does not redraw the tab and its picture.
 * It never shrinks with its column (a long key list would squash it to a sliver): the column
 * scrolls instead.
 */
function LiveConnector() {
  const pinStates = usePinStates();
  return (
    <Box sx={{ flexShrink: 0 }}>
      <ConnectorView states={pinStates} width="100%" />
    </Box>
  );
}

export function DiscoveryTab() {
  const device = useDevice();
  const { project } = useProject();
  const projectStore = useProjectStore();
  // Only whether a series runs: the tab need not re-render with every step of the series.
  const seriesActive = useSessionState((s) => s.active);
  const owner = useTesterOwner();
  const { state, send, start } = useDiscoveryMachine(device, projectStore);

  const { connected } = device;
  const { phase, current, conflict } = state;
  const running = isDiscoveryRunning(state);
  const inButtons = phase === 'buttons';
  const keys = keyMarkers(project.markers);
  // The dialog keeps its text while it fades out after the conflict is gone.
  const shownConflict = useRef('');
  if (conflict) shownConflict.current = conflictText(conflict, project.markers, current);

  // Another procedure holding the tester (or a series that runs) blocks the start; say which.
  const blockedBy = seriesActive ? TESTER_BUSY_REASON.series : owner !== null ? TESTER_BUSY_REASON[owner] : '';
  const canStart = connected && keys.length > 0 && blockedBy === '' && !running;

  const select = (id: string | null) => {
    // Only key markers can take a key contact.
    if (inButtons && id !== null && keys.some((k) => k.id === id)) send({ type: 'select', markerId: id });
  };

  return (
    <Box
      sx={{
        display: 'grid',
        gridTemplateColumns: 'minmax(0, 1fr) minmax(300px, 360px)',
        gridTemplateRows: 'auto minmax(0, 1fr)',
        gap: 1.5,
        p: 1.5,
        height: '100%',
        minHeight: 0,
        boxSizing: 'border-box',
      }}
    >
      <Paper
        variant="outlined"
        sx={{ ...card, gridColumn: '1 / -1', display: 'flex', alignItems: 'center', gap: 1.5, flexWrap: 'wrap' }}
      >
        <Typography variant="subtitle1" data-testid="discovery-status" sx={{ fontWeight: 700, flex: 1, minWidth: 240 }}>
          {statusText(state, project.markers)}
        </Typography>
        {inButtons && <Chip size="small" label={progressText(state, project.markers)} sx={{ fontFamily: MONO_FONT }} />}
        {running ? (
          <>
            <Button
              variant="outlined"
              startIcon={<ArrowBackIcon />}
              disabled={!inButtons || state.history.length === 0}
              onClick={() => send({ type: 'back' })}
            >
              Back
            </Button>
            <Button
              variant="outlined"
              startIcon={<SkipNextIcon />}
              disabled={!inButtons}
              onClick={() => send({ type: 'skip' })}
            >
              Skip
            </Button>
            <Button variant="outlined" color="error" startIcon={<StopIcon />} onClick={() => send({ type: 'finish' })}>
              Finish
            </Button>
          </>
        ) : (
          <Tooltip title={blockedBy}>
            <span>
              <Button
                variant="contained"
                data-tour="discovery-start"
                startIcon={phase === 'done' ? <ReplayIcon /> : <PlayArrowIcon />}
                disabled={!canStart}
                onClick={start}
              >
                {phase === 'done' ? 'Run again' : 'Start discovery'}
              </Button>
            </span>
          </Tooltip>
        )}
      </Paper>

      <Paper variant="outlined" sx={{ ...card, display: 'flex', flexDirection: 'column', gap: 1 }}>
        {!connected && (
          <Typography variant="body2" color="text.secondary">
            {HINT_NOT_CONNECTED}
          </Typography>
        )}
        {keys.length === 0 && (
          <Typography variant="body2" color="text.secondary">
            {HINT_NO_KEYS}
          </Typography>
        )}
        <Box sx={{ flex: 1, minHeight: 0 }}>
          <MarkerCanvas
            image={project.image}
            markers={project.markers}
            mode="view"
            selectedId={current}
            highlightedId={inButtons ? current : null}
            statuses={markerStatuses(state, project.markers)}
            onSelect={select}
          />
        </Box>
      </Paper>

      <Paper variant="outlined" sx={{ ...card, display: 'flex', flexDirection: 'column', gap: 1, overflow: 'auto' }}>
        <Typography variant="subtitle2" component="h3">
          Keys
        </Typography>
        <List dense disablePadding aria-label="Keys">
          {keys.map((marker) => {
            const chip = keyChip(state, marker);
            return (
              <ListItemButton
                key={marker.id}
                dense
                selected={marker.id === current}
                disabled={!inButtons}
                onClick={() => select(marker.id)}
                data-key-row={marker.id}
                sx={{ gap: 1, borderRadius: 1, py: 0.25 }}
              >
                <Box aria-hidden sx={{ width: 10, height: 10, flexShrink: 0, borderRadius: '3px', bgcolor: KEY_COLOUR }} />
                <Typography
                  variant="body2"
                  sx={{ fontWeight: 700, flex: 1, minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}
                >
                  {marker.name}
                </Typography>
                <Chip
                  size="small"
                  label={chip.label}
                  variant={chip.variant}
                  color={chip.color}
                  data-chip-color={chip.color}
                  sx={{ fontFamily: MONO_FONT }}
                />
              </ListItemButton>
            );
          })}
        </List>
        <Typography variant="caption" color="text.secondary" sx={{ mt: 1 }}>
          Live connector view
        </Typography>
        <LiveConnector />
      </Paper>

      <Dialog
        open={conflict !== null}
        // No onClose: Escape and a click beside it do nothing; only the two buttons (or a stop
        // of the run) close it.
        aria-labelledby="discovery-conflict-title"
      >
        <DialogTitle id="discovery-conflict-title">Key already mapped</DialogTitle>
        <DialogContent>
          <DialogContentText>{shownConflict.current}</DialogContentText>
        </DialogContent>
        <DialogActions>
          <Button onClick={() => send({ type: 'rejectConflict' })}>Keep, press another key</Button>
          <Button variant="contained" onClick={() => send({ type: 'acceptConflict' })}>
            Move it here
          </Button>
        </DialogActions>
      </Dialog>
    </Box>
  );
}
