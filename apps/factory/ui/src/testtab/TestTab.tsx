// The Test tab: the running series, the keypad under test, the last verdict, the live connector
// and every result of the series with its export.
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Paper from '@mui/material/Paper';
import Typography from '@mui/material/Typography';
import FileDownloadIcon from '@mui/icons-material/FileDownload';
import { useMemo, type ReactNode } from 'react';
import { useDevice } from '../device/DeviceProvider';
import { MarkerCanvas } from '../editor/MarkerCanvas';
import { MONO_FONT } from '../editor/fonts';
import { ConnectorView } from '../pins/ConnectorView';
import { useProject } from '../project/ProjectProvider';
import { formatFailures } from '../session/csv';
import { useSession } from '../session/SessionProvider';
import { useTesterOwner } from '../session/testerOwner';
import type { KeypadResult } from '../session/types';
import { ResultsTable, VerdictChip } from './ResultsTable';
import { SeriesPanel } from './SeriesPanel';
import { expectedKeyIds, lastResultOf, markerStatuses, startBlocker } from './seriesView';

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
    <Paper
      variant="outlined"
      data-tour={tour}
      sx={{ p: 1.5, display: 'flex', flexDirection: 'column', gap: 1, minHeight: 0, flex: grow ? 1 : 'none' }}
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

function LastResult({ result }: { result: KeypadResult | null }) {
  if (!result) return <Typography variant="body2">—</Typography>;
  const pass = result.verdict === 'PASS';
  const failures = formatFailures(result.failures);
  return (
    <Box
      data-testid="last-verdict"
      sx={{ borderRadius: 2, p: 1.5, color: '#fff', bgcolor: pass ? 'success.main' : 'error.main' }}
    >
      <Typography variant="h4" component="div" sx={{ fontWeight: 900, textTransform: 'uppercase' }}>
        {result.verdict}
      </Typography>
      {failures !== '' && <Typography variant="body2">{failures}</Typography>}
      <Typography sx={{ fontFamily: MONO_FONT, fontSize: 13 }}>{`${result.durationMs} ms`}</Typography>
    </Box>
  );
}

export function TestTab() {
  const { connected, pinStates } = useDevice();
  const { project, reference } = useProject();
  const { session, actions } = useSession();
  const capacitive = project.config.capacitive;
  const last = lastResultOf(session);
  const owner = useTesterOwner();
  const blocker = startBlocker(connected, reference, capacitive, owner);
  const statuses = useMemo(
    () => markerStatuses(session, project.markers, reference, capacitive),
    [session, project.markers, reference, capacitive],
  );
  const { phase } = session;
  const keyCount =
    phase.name === 'buttons' ? `${phase.progress.seen.length} / ${expectedKeyIds(reference, capacitive).length} keys` : null;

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

      <Box sx={{ display: 'flex', flexDirection: 'column', gap: '12px', minHeight: 0, overflow: 'auto' }}>
        <Paper variant="outlined" sx={{ p: 1.5 }}>
          <SeriesPanel session={session} actions={actions} blocker={blocker} />
        </Paper>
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
        <Card title="Live connector view">
          <ConnectorView states={pinStates} />
        </Card>
      </Box>

      <Box sx={{ gridColumn: '1 / -1', minHeight: 0, display: 'flex' }}>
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
                disabled={session.results.length === 0}
                onClick={() => void actions.exportCsv()}
              >
                Export CSV
              </Button>
            </>
          }
        >
          <Box sx={{ flex: 1, minHeight: 0, overflow: 'auto' }}>
            <ResultsTable results={session.results} />
          </Box>
        </Card>
      </Box>
    </Box>
  );
}
