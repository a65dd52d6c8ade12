// Start and end of a series, its counters, what the tester is doing, and the keypad's serial.
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Chip from '@mui/material/Chip';
import TextField from '@mui/material/TextField';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import DownloadIcon from '@mui/icons-material/Download';
import FastForwardIcon from '@mui/icons-material/FastForward';
import PlayArrowIcon from '@mui/icons-material/PlayArrow';
import SkipNextIcon from '@mui/icons-material/SkipNext';
import StopIcon from '@mui/icons-material/Stop';
import { useLayoutEffect, useRef, type ReactNode } from 'react';
import type { SessionActions, SessionState } from '../session/types';
import { MONO_FONT } from '../util/fonts';
import { formatYield, phaseText } from './seriesView';
import { useCountdown } from './useCountdown';

export interface SeriesPanelProps {
  session: SessionState;
  actions: Pick<SessionActions, 'start' | 'stop' | 'skipDetect' | 'nextDut' | 'setSerial'>;
  /** Why a series cannot start, or "" when it can. */
  blocker: string;
}

function Figure({ label, value, colour }: { label: string; value: ReactNode; colour?: string }) {
  return (
    <Box sx={{ flex: 1, minWidth: 0 }}>
      <Typography variant="overline" color="text.secondary" sx={{ lineHeight: 1.5, display: 'block' }}>
        {label}
      </Typography>
      <Typography variant="h5" component="div" sx={{ fontWeight: 700, color: colour }} data-figure={label}>
        {value}
      </Typography>
    </Box>
  );
}

/** The keypad number and, with a keypad timeout, the seconds left; re-renders itself alone. */
function KeypadClock({ index, deadline }: { index: number; deadline: number | null }) {
  const seconds = useCountdown(deadline);
  return (
    <Typography component="span" sx={{ fontFamily: MONO_FONT, fontSize: 13 }} data-testid="keypad-clock">
      {`keypad #${index}${seconds === null ? '' : ` · ${seconds}s`}`}
    </Typography>
  );
}

/** A tooltip that also shows over a disabled button. */
function Tip({ title, children }: { title: string; children: ReactNode }) {
  return (
    <Tooltip title={title}>
      <span style={{ display: 'inline-flex', flex: '1 1 auto' }}>{children}</span>
    </Tooltip>
  );
}

// Labels keep to one line: the buttons of a row wrap to the next row instead.
const ONE_LINE = { whiteSpace: 'nowrap' } as const;

/**
 * After the operator starts a series or sends the keypad on, the button used is gone or disabled:
 * the focus goes on to the serial field, where the next keypad's serial is typed (or scanned).
 */
function useFocusAfterStep(active: boolean, phase: SessionState['phase']['name']) {
  const serial = useRef<HTMLInputElement>(null);
  const pending = useRef(false);
  useLayoutEffect(() => {
    const input = serial.current;
    if (!pending.current || !active || !input || input.disabled) return;
    pending.current = false;
    // The series column brings the controls into view itself; focusing must not scroll it again.
    input.focus({ preventScroll: true });
  }, [active, phase]);
  const afterStep = () => {
    pending.current = true;
  };
  return { serial, afterStep };
}

export function SeriesPanel({ session, actions, blocker }: SeriesPanelProps) {
  const { active, phase } = session;
  const canStart = blocker === '';
  const focus = useFocusAfterStep(active, phase.name);
  const start = (withCsv: boolean) => {
    focus.afterStep();
    void actions.start(withCsv);
  };
  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', gap: 1.5 }}>
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
        <Typography variant="subtitle1" component="h2" sx={{ fontWeight: 700, flex: 1 }}>
          Series
        </Typography>
        {session.demo && <Chip size="small" color="warning" label="DEMO" />}
        {active ? (
          <Chip size="small" color="primary" label="RUNNING" />
        ) : (
          <Chip size="small" variant="outlined" label="STOPPED" />
        )}
      </Box>
      <Box sx={{ display: 'flex', gap: 1 }}>
        <Figure label="Tested" value={session.passCount + session.failCount} />
        <Figure label="Pass" value={session.passCount} colour="success.main" />
        <Figure label="Fail" value={session.failCount} colour="error.main" />
        <Figure label="Yield" value={formatYield(session.passCount, session.failCount)} />
      </Box>
      {/* What the operator acts on during a series: the series column keeps it in view. */}
      <Box data-series-controls sx={{ display: 'flex', flexDirection: 'column', gap: 1 }}>
        <Box
          data-testid="series-status"
          sx={{
            display: 'flex',
            alignItems: 'center',
            gap: 1,
            px: 1.5,
            py: 1,
            borderRadius: 1,
            bgcolor: active ? 'primary.main' : 'action.hover',
            color: active ? 'primary.contrastText' : 'text.primary',
          }}
        >
          <Typography variant="body2" sx={{ fontWeight: 600, flex: 1 }}>
            {phaseText(session)}
          </Typography>
          {active && <KeypadClock index={session.dutIndex} deadline={session.dutDeadline} />}
        </Box>
        <TextField
          label="Serial of this keypad (optional)"
          value={session.serial}
          disabled={!active}
          inputRef={focus.serial}
          onChange={(event) => actions.setSerial(event.target.value)}
          size="small"
          slotProps={{ htmlInput: { style: { fontFamily: MONO_FONT } } }}
        />
        <Box sx={{ display: 'flex', gap: 1, flexWrap: 'wrap' }}>
          {active ? (
            <>
              <Button
                variant="contained"
                startIcon={<FastForwardIcon />}
                disabled={phase.name !== 'static_scan' && phase.name !== 'buttons'}
                onClick={() => {
                  focus.afterStep();
                  actions.nextDut();
                }}
                sx={ONE_LINE}
              >
                Next keypad
              </Button>
              <Button
                variant="outlined"
                startIcon={<SkipNextIcon />}
                disabled={phase.name !== 'waiting_insert' && phase.name !== 'waiting_remove'}
                onClick={actions.skipDetect}
                sx={ONE_LINE}
              >
                Skip detection
              </Button>
              <Button variant="outlined" color="error" startIcon={<StopIcon />} onClick={actions.stop} sx={ONE_LINE}>
                End series
              </Button>
            </>
          ) : (
            <>
              <Tip title={blocker}>
                <Button
                  fullWidth
                  variant="contained"
                  startIcon={<PlayArrowIcon />}
                  disabled={!canStart}
                  data-tour="start-series"
                  onClick={() => start(false)}
                  sx={ONE_LINE}
                >
                  Start series
                </Button>
              </Tip>
              <Tip title="Also append every result to a CSV file as you go">
                <Button
                  fullWidth
                  variant="outlined"
                  startIcon={<DownloadIcon />}
                  disabled={!canStart}
                  onClick={() => start(true)}
                  sx={ONE_LINE}
                >
                  Start with live CSV…
                </Button>
              </Tip>
            </>
          )}
        </Box>
      </Box>
    </Box>
  );
}
