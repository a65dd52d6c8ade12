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

const mono = { fontFamily: MONO_FONT };
// The failures column is at most 480 px wide, its padding included. A table cell grows with its
// text whatever its own maximum width says, and takes a share of the table's spare width: the
// line is held by a block inside it, and the cell is as narrow as that block (the spare width
// goes to the other columns).
const FAILURES_PADDING_PX = 16;
const FAILURES_CELL = { width: '1px', px: `${FAILURES_PADDING_PX}px` } as const;
const FAILURES_TEXT = {
  maxWidth: 480 - 2 * FAILURES_PADDING_PX,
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
          <TableCell>#</TableCell>
          <TableCell>Time</TableCell>
          <TableCell>Serial</TableCell>
          <TableCell>Status</TableCell>
          <TableCell>Failures</TableCell>
          <TableCell align="right">Duration</TableCell>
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
              <TableCell>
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
