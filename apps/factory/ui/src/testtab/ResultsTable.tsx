// The results of the series, newest first.
import Box from '@mui/material/Box';
import Chip from '@mui/material/Chip';
import Table from '@mui/material/Table';
import TableBody from '@mui/material/TableBody';
import TableCell from '@mui/material/TableCell';
import TableHead from '@mui/material/TableHead';
import TableRow from '@mui/material/TableRow';
import Typography from '@mui/material/Typography';
import CheckIcon from '@mui/icons-material/Check';
import CloseIcon from '@mui/icons-material/Close';
import { formatFailures } from '../session/csv';
import type { KeypadResult } from '../session/types';
import { MONO_FONT } from '../util/fonts';
import { localClock } from './seriesView';

export function VerdictChip({ verdict }: { verdict: KeypadResult['verdict'] }) {
  const pass = verdict === 'PASS';
  return (
    <Chip
      size="small"
      color={pass ? 'success' : 'error'}
      icon={pass ? <CheckIcon /> : <CloseIcon />}
      label={verdict}
      sx={{ fontWeight: 700, letterSpacing: '0.04em' }}
    />
  );
}

// Every cell keeps to one line. The failures column takes what the other five leave of the
// card, at most 480 px (its padding included): its width is the most it may have, and its text
// adds nothing to the table's minimum width, so the table fits its card and the spare width of a
// wide card goes to the other columns. The cut text is the cell's tooltip.
const ONE_LINE = { whiteSpace: 'nowrap' } as const;
const mono = { ...ONE_LINE, fontFamily: MONO_FONT };
const FAILURES_CELL = { width: '480px', maxWidth: '480px' } as const;
const FAILURES_TEXT = {
  width: 0,
  minWidth: '100%',
  overflow: 'hidden',
  textOverflow: 'ellipsis',
  whiteSpace: 'nowrap',
} as const;

export function ResultsTable({ results }: { results: readonly KeypadResult[] }) {
  if (results.length === 0) {
    return (
      <Typography variant="body2" color="text.secondary">
        No keypad tested yet in this series.
      </Typography>
    );
  }
  const newestFirst = [...results].reverse();
  return (
    <Table stickyHeader size="small" aria-label="Results">
      <TableHead>
        <TableRow>
          <TableCell sx={ONE_LINE}>#</TableCell>
          <TableCell sx={ONE_LINE}>Time</TableCell>
          <TableCell sx={ONE_LINE}>Serial</TableCell>
          <TableCell sx={ONE_LINE}>Status</TableCell>
          <TableCell sx={{ ...ONE_LINE, ...FAILURES_CELL }}>Failures</TableCell>
          <TableCell sx={ONE_LINE} align="right">
            Duration
          </TableCell>
        </TableRow>
      </TableHead>
      <TableBody>
        {newestFirst.map((result) => {
          const failures = formatFailures(result.failures);
          return (
            <TableRow key={result.index} data-result={result.index}>
              <TableCell sx={{ ...mono, color: 'text.secondary' }}>{result.index}</TableCell>
              <TableCell sx={mono}>{localClock(result.startedAt)}</TableCell>
              <TableCell sx={mono}>{result.serial === '' ? '—' : result.serial}</TableCell>
              <TableCell sx={ONE_LINE}>
                <VerdictChip verdict={result.verdict} />
              </TableCell>
              <TableCell sx={FAILURES_CELL}>
                <Box title={failures} sx={FAILURES_TEXT}>
                  {failures}
                </Box>
              </TableCell>
              <TableCell align="right" sx={{ ...mono, color: 'text.secondary' }}>
                {`${result.durationMs} ms`}
              </TableCell>
            </TableRow>
          );
        })}
      </TableBody>
    </Table>
  );
}
