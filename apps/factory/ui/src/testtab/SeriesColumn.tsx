// The Test tab's scrolling right column (series panel, last result, live connector view). It
// shows, without the operator scrolling, what the moment of the series asks: the series controls
// when a series starts or ends and when a keypad's phase starts, the controls and the whole
// verdict when a keypad is decided.
import Box from '@mui/material/Box';
import { useEffect, useLayoutEffect, useRef, type ReactNode } from 'react';
import { seams } from '../canvas/seams';
import { useSessionState } from '../session/SessionProvider';
import { spanInScroller } from '../util/reveal';
import { columnMoment, columnTarget, scrollTopShowing } from './seriesColumn';

// What the column measures, marked by the series panel and the last-result card.
const CONTROLS = '[data-series-controls]';
const VERDICT = '[data-verdict-box]';
const FAILURES = '[data-verdict-failures]';

/** The lines of failures the verdict box shows: set by the column on itself, read by the box. */
export const FAILURE_LINES_VAR = '--verdict-failure-lines';
/** The height of one line of failures in the verdict box. */
export const FAILURE_LINE_PX = 20;

/**
 * Fits the verdict's failures to the column and scrolls it to what `moment` asks. False when the
 * column is not laid out (another tab is shown): nothing is done.
 */
function keepInView(column: HTMLElement, moment: string): boolean {
  const controls = column.querySelector(CONTROLS);
  if (column.clientHeight === 0 || !controls || controls.getClientRects().length === 0) return false;
  const verdict = column.querySelector(VERDICT);
  let box = null;
  if (verdict) {
    const { top, bottom } = spanInScroller(column, verdict);
    const failures = verdict.querySelector(FAILURES)?.getBoundingClientRect().height ?? 0;
    box = { top, height: bottom - top, withoutFailures: bottom - top - failures };
  }
  const { span, failureLines } = columnTarget(moment, {
    controls: spanInScroller(column, controls),
    box,
    view: column.clientHeight,
    lineHeight: FAILURE_LINE_PX,
  });
  column.style.setProperty(FAILURE_LINES_VAR, String(failureLines));
  const next = scrollTopShowing(column.scrollTop, column.clientHeight, span);
  if (next !== column.scrollTop) column.scrollTop = next;
  return true;
}

export function SeriesColumn({ children }: { children: ReactNode }) {
  const moment = useSessionState(columnMoment);
  const ref = useRef<HTMLDivElement>(null);
  const latest = useRef(moment);
  // Done before the browser paints, so the column never shows the old place first. Focus stays
  // where it is.
  useLayoutEffect(() => {
    latest.current = moment;
    if (ref.current) keepInView(ref.current, moment);
  }, [moment]);
  // A new size (the window, or the tab shown again after a moment passed while hidden) asks again.
  useEffect(() => {
    const column = ref.current;
    if (!column) return undefined;
    return seams.observeSize(column, () => keepInView(column, latest.current));
  }, []);
  return (
    <Box ref={ref} sx={{ display: 'flex', flexDirection: 'column', gap: '12px', minHeight: 0, overflow: 'auto' }}>
      {children}
    </Box>
  );
}
