// The Test tab: the running series, the keypad under test, the last verdict, the live connector
// and every result of the series with its export.
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Paper from '@mui/material/Paper';
import Typography from '@mui/material/Typography';
import FileDownloadIcon from '@mui/icons-material/FileDownload';
import { useMemo, type ReactNode } from 'react';
import { useDevice } from '../device/DeviceProvider';
import { usePinStates } from '../pins/LivePinsContext';
import { MarkerCanvas } from '../canvas/MarkerCanvas';
import { ConnectorView } from '../pins/ConnectorView';
import { useProject } from '../project/ProjectProvider';
import { formatFailures } from '../session/csv';
import { useSession, useSessionState, useSessionStore } from '../session/SessionProvider';
import { expectedKeys, lastResult } from '../session/sessionReducer';
import { useTesterOwner } from '../session/testerOwner';
import type { KeypadResult } from '../session/types';
import { MONO_FONT } from '../util/fonts';
import { ResultsTable, VerdictChip } from './ResultsTable';
import { FAILURE_LINE_PX, FAILURE_LINES_VAR, SeriesColumn } from './SeriesColumn';
import { MAX_FAILURE_LINES } from './seriesColumn';
import { SeriesPanel } from './SeriesPanel';
import { markerStatuses, startBlocker } from './seriesView';

function Card({
  title,
  aside,
  tour,
  children,
  grow = false,
}: {
  title: string;
  aside?: ReactNode;
  tour?: string;
  children: ReactNode;
  grow?: boolean;
}) {
  return (
    // No minimum width: a wide table scrolls inside its card instead of pushing the card out of the tab.
    <Paper
      variant="outlined"
      data-tour={tour}
      sx={{ p: 1.5, display: 'flex', flexDirection: 'column', gap: 1, minHeight: 0, minWidth: 0, flex: grow ? 1 : 'none' }}
    >
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
        <Typography variant="subtitle1" component="h2" sx={{ fontWeight: 700, flex: 1 }}>
          {title}
        </Typography>
        {aside}
      </Box>
      {children}
    </Paper>
  );
}

// The failures take the lines the column leaves them under the series controls (see
// SeriesColumn), at most six; the whole text is the tooltip and is in the results table.
const FAILURES_LINES = {
  display: '-webkit-box',
  WebkitBoxOrient: 'vertical',
  WebkitLineClamp: `var(${FAILURE_LINES_VAR}, ${MAX_FAILURE_LINES})`,
  overflow: 'hidden',
  overflowWrap: 'anywhere',
  lineHeight: `${FAILURE_LINE_PX}px`,
  gridColumn: '1 / -1',
} as const;

function LastResult({ result }: { result: KeypadResult | null }) {
  if (!result) return <Typography variant="body2">—</Typography>;
  const pass = result.verdict === 'PASS';
  const failures = formatFailures(result.failures);
  // The duration stands beside the verdict, so that the box is as low as it can be at the
  // smallest window. The text takes the colour's own contrast text, which reads in both modes.
  return (
    <Box
      data-testid="last-verdict"
      data-verdict-box
      sx={{
        borderRadius: 2,
        px: 1.5,
        py: 1.25,
        display: 'grid',
        gridTemplateColumns: '1fr auto',
        alignItems: 'baseline',
        columnGap: 1,
        color: pass ? 'success.contrastText' : 'error.contrastText',
        bgcolor: pass ? 'success.main' : 'error.main',
      }}
    >
      <Typography variant="h4" component="div" sx={{ fontWeight: 900, textTransform: 'uppercase', lineHeight: 1.1, gridRow: 1 }}>
        {result.verdict}
      </Typography>
      {failures !== '' && (
        <Typography variant="body2" title={failures} data-verdict-failures sx={FAILURES_LINES}>
          {failures}
        </Typography>
      )}
      <Typography sx={{ fontFamily: MONO_FONT, fontSize: 13, gridRow: 1, gridColumn: 2 }}>{`${result.durationMs} ms`}</Typography>
    </Box>
  );
}

// Each card subscribes to what it shows, so a key event re-renders the live connector and the
// series panel, not the picture or the results table.

function KeypadCard() {
  const { project, reference } = useProject();
  const phase = useSessionState((s) => s.phase);
  const last = useSessionState(lastResult);
  const capacitive = project.config.capacitive;
  const statuses = useMemo(
    () => markerStatuses(phase, last, project.markers, reference, capacitive),
    [phase, last, project.markers, reference, capacitive],
  );
  const keyCount =
    phase.name === 'buttons' ? `${phase.progress.seen.length} / ${expectedKeys(reference, { capacitive }).length} keys` : null;
  return (
    <Card
      title="Keypad under test"
      aside={
        keyCount && (
          <Typography sx={{ fontFamily: MONO_FONT }} data-testid="key-count">
            {keyCount}
          </Typography>
        )
      }
    >
      <Box sx={{ flex: 1, minHeight: 0 }}>
        <MarkerCanvas image={project.image} markers={project.markers} mode="view" statuses={statuses} />
      </Box>
    </Card>
  );
}

function SeriesCard() {
  const { connected } = useDevice();
  const { reference, project } = useProject();
  const { session, actions } = useSession();
  const owner = useTesterOwner();
  const blocker = startBlocker(connected, reference, project.config.capacitive, owner);
  return (
    <Paper variant="outlined" sx={{ p: 1.5 }}>
      <SeriesPanel session={session} actions={actions} blocker={blocker} />
    </Paper>
  );
}

function LastResultCard() {
  const last = useSessionState(lastResult);
  return (
    <Card
      title="Last result"
      tour="last-result"
      aside={
        last && (
          <Typography variant="caption" sx={{ fontFamily: MONO_FONT }}>
            {`#${last.index}${last.serial === '' ? '' : ` · ${last.serial}`}`}
          </Typography>
        )
      }
    >
      <LastResult result={last} />
    </Card>
  );
}

function LiveConnectorCard() {
  const pinStates = usePinStates();
  return (
    <Card title="Live connector view">
      <ConnectorView states={pinStates} />
    </Card>
  );
}

function ResultsCard() {
  const results = useSessionState((s) => s.results);
  const { exportCsv } = useSessionStore().actions;
  const last = results[results.length - 1] ?? null;
  return (
    <Card
      title="Results"
      tour="results"
      grow
      aside={
        <>
          {last && <VerdictChip verdict={last.verdict} />}
          <Button
            size="small"
            startIcon={<FileDownloadIcon />}
            disabled={results.length === 0}
            onClick={() => void exportCsv()}
          >
            Export CSV
          </Button>
        </>
      }
    >
      <Box sx={{ flex: 1, minHeight: 0, overflow: 'auto' }}>
        <ResultsTable results={results} />
      </Box>
    </Card>
  );
}

export function TestTab() {
  return (
    <Box
      sx={{
        height: '100%',
        boxSizing: 'border-box',
        display: 'grid',
        gridTemplateColumns: 'minmax(0, 1.2fr) minmax(320px, 420px)',
        gridTemplateRows: 'minmax(0, 1fr) minmax(160px, 0.6fr)',
        gap: '12px',
        p: '12px',
      }}
    >
      <KeypadCard />
      <SeriesColumn>
        <SeriesCard />
        <LastResultCard />
        <LiveConnectorCard />
      </SeriesColumn>
      <Box sx={{ gridColumn: '1 / -1', minHeight: 0, display: 'flex' }}>
        <ResultsCard />
      </Box>
    </Box>
  );
}
