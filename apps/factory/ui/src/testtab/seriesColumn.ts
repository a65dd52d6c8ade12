// What the Test tab's right column must show at each moment of a series, and how much of it the
// verdict box may take. Pure functions of the series state and of measured heights.
import type { SessionState } from '../session/types';

/**
 * The moment of the series, as a text that changes exactly when the column must show something
 * new: "idle"; "keypad {phase} {n}" when keypad n's phase starts; "verdict {n}" when the n-th
 * result arrives (the keypad is then waited out).
 */
export function columnMoment(state: SessionState): string {
  if (!state.active) return 'idle';
  if (state.phase.name === 'waiting_remove') return `verdict ${state.results.length}`;
  return `keypad ${state.phase.name} ${state.dutIndex}`;
}

export const isVerdictMoment = (moment: string): boolean => moment.startsWith('verdict ');

/** The most lines of failures the verdict box shows; the whole text is its tooltip. */
export const MAX_FAILURE_LINES = 6;

/**
 * How many lines of failures fit when the series controls and the whole verdict box are in view
 * together: `view` the column's visible height, `controlsToBox` from the top of the controls to the
 * top of the box, `boxWithoutFailures` the box's height without its failures line(s). At most
 * MAX_FAILURE_LINES; 0 when not even one line fits.
 */
export function failureLinesThatFit(view: number, controlsToBox: number, boxWithoutFailures: number, lineHeight: number): number {
  const free = view - controlsToBox - boxWithoutFailures;
  if (!(free > 0) || !(lineHeight > 0)) return 0;
  return Math.min(MAX_FAILURE_LINES, Math.floor(free / lineHeight));
}

export interface Span {
  top: number;
  bottom: number;
}

export interface ColumnLayout {
  /** The series controls: status bar, serial field, buttons. */
  controls: Span;
  /** The verdict box, when there is a result. */
  box: { top: number; withoutFailures: number; height: number } | null;
  view: number;
  lineHeight: number;
}

/**
 * What to bring into view at a moment, and the lines of failures the verdict box may show
 * (at least one). Outside a verdict: the controls. At a verdict: the controls down to the box as
 * high as its most lines make it, whatever this verdict's length, so that the controls stand in
 * the same place after a PASS and after a long FAIL; when that cannot fit, the whole box alone.
 */
export function columnTarget(moment: string, layout: ColumnLayout): { span: Span; failureLines: number } {
  const { controls, box } = layout;
  if (!box) return { span: controls, failureLines: MAX_FAILURE_LINES };
  const lines = failureLinesThatFit(layout.view, box.top - controls.top, box.withoutFailures, layout.lineHeight);
  const failureLines = Math.max(1, lines);
  if (!isVerdictMoment(moment)) return { span: controls, failureLines };
  if (lines === 0) {
    // The box as it is with one line of failures (a PASS has none).
    const height = Math.min(box.height, box.withoutFailures + layout.lineHeight);
    return { span: { top: box.top, bottom: box.top + height }, failureLines };
  }
  return { span: { top: controls.top, bottom: box.top + box.withoutFailures + lines * layout.lineHeight }, failureLines };
}

/** Room left above what is brought into view, when there is room for it. */
export const SPAN_MARGIN_PX = 8;

/**
 * The scroll position that shows `span` (in the column's scrolled content) in a view `view` high
 * scrolled to `scrollTop`. In view: it stays. Else the span goes to the top of the view, a margin
 * above it when the view has room, so that the column stands in the same place for every span
 * that starts at the same top; a span taller than the view shows its top.
 */
export function scrollTopShowing(scrollTop: number, view: number, span: Span): number {
  // The browser rounds scroll positions: half a pixel out is still in view.
  if (span.top >= scrollTop - 0.5 && span.bottom <= scrollTop + view + 0.5) return scrollTop;
  const lowest = span.bottom - view;
  if (lowest >= span.top) return span.top;
  return Math.max(0, Math.max(lowest, span.top - SPAN_MARGIN_PX));
}
