import { describe, expect, it } from 'vitest';
import { initialSessionState } from '../session/sessionReducer';
import type { SessionPhase, SessionState } from '../session/types';
import { keypadResult } from '../test/fixtures';
import { columnMoment, columnTarget, failureLinesThatFit, MAX_FAILURE_LINES, scrollTopShowing, type ColumnLayout } from './seriesColumn';

const BUTTONS: SessionPhase = { name: 'buttons', calibrated: true, progress: { seen: [], unexpected: [] } };

const state = (active: boolean, phase: SessionPhase, dutIndex: number, results = 0): SessionState => ({
  ...initialSessionState,
  active,
  phase,
  dutIndex,
  results: Array.from({ length: results }, (_, i) => keypadResult({ index: i + 1 })),
});

describe('columnMoment', () => {
  it('changes when a keypad phase starts, when a verdict arrives and when the series starts or ends', () => {
    const run: [SessionState, string][] = [
      [state(false, { name: 'idle' }, 1), 'idle'],
      [state(true, { name: 'waiting_insert' }, 1), 'keypad waiting_insert 1'],
      [state(true, { name: 'static_scan' }, 1), 'keypad static_scan 1'],
      [state(true, BUTTONS, 1), 'keypad buttons 1'],
      [state(true, { ...BUTTONS, calibrated: false }, 1), 'keypad buttons 1'],
      [state(true, { name: 'waiting_remove' }, 2, 1), 'verdict 1'],
      [state(true, { name: 'waiting_insert' }, 2, 1), 'keypad waiting_insert 2'],
      [state(true, { name: 'waiting_remove' }, 3, 2), 'verdict 2'],
      [state(false, { name: 'idle' }, 3, 2), 'idle'],
    ];
    expect(run.map(([s]) => columnMoment(s))).toEqual(run.map(([, moment]) => moment));
  });
});

describe('failureLinesThatFit', () => {
  // A column 331 high, the box 140 below the controls' top, 60 high without its failures.
  it.each([
    ['six lines in the 131 px left', 331, 140, 60, 20, 6],
    ['none when less than a line is left', 331, 260, 60, 20, 0],
    ['none when even the box does not fit', 331, 300, 60, 20, 0],
    ['exactly one line', 331, 251, 60, 20, 1],
    ['at most the most lines', 2000, 140, 60, 20, MAX_FAILURE_LINES],
    ['none without a line height', 331, 140, 60, 0, 0],
  ])('%s', (_name, view, controlsToBox, withoutFailures, lineHeight, lines) => {
    expect(failureLinesThatFit(view, controlsToBox, withoutFailures, lineHeight)).toBe(lines);
  });
});

describe('columnTarget', () => {
  // Controls from 115 to 288 of the content; the box 74 below them.
  const layout = (view: number, height: number, withoutFailures = 57): ColumnLayout => ({
    controls: { top: 115, bottom: 288 },
    box: { top: 362, height, withoutFailures },
    view,
    lineHeight: 20,
  });

  it('outside a verdict: the controls, the failures fitted to the column', () => {
    expect(columnTarget('keypad waiting_insert 2', layout(331, 57))).toEqual({ span: { top: 115, bottom: 288 }, failureLines: 1 });
    expect(columnTarget('keypad buttons 1', { ...layout(331, 0), box: null })).toEqual({
      span: { top: 115, bottom: 288 },
      failureLines: MAX_FAILURE_LINES,
    });
  });

  it('at a verdict: the controls down to the box with its most lines, the same for a PASS and a long FAIL', () => {
    // 331 - 247 - 57 = 27: one line. 393 - 247 - 57 = 89: four lines.
    expect(columnTarget('verdict 1', layout(331, 57))).toEqual({ span: { top: 115, bottom: 362 + 57 + 20 }, failureLines: 1 });
    expect(columnTarget('verdict 2', layout(331, 177))).toEqual({ span: { top: 115, bottom: 362 + 57 + 20 }, failureLines: 1 });
    expect(columnTarget('verdict 1', layout(393, 57))).toEqual({ span: { top: 115, bottom: 362 + 57 + 80 }, failureLines: 4 });
    expect(columnTarget('verdict 2', layout(393, 177))).toEqual({ span: { top: 115, bottom: 362 + 57 + 80 }, failureLines: 4 });
  });

  it('at a verdict in a column too short for both: the box alone, with one line of failures', () => {
    expect(columnTarget('verdict 2', layout(300, 177))).toEqual({ span: { top: 362, bottom: 362 + 77 }, failureLines: 1 });
    expect(columnTarget('verdict 1', layout(300, 57))).toEqual({ span: { top: 362, bottom: 362 + 57 }, failureLines: 1 });
  });
});

describe('scrollTopShowing', () => {
  // A view 300 high scrolled to 100 shows 100..400.
  it.each([
    ['in view: stays', 150, 350, 100],
    ['half a pixel out: stays', 99.5, 400.5, 100],
    ['below: at the top, with a margin above', 350, 500, 342],
    ['below, no room for the whole margin: its bottom at the bottom', 350, 645, 345],
    ['above: at the top, with a margin above', 40, 200, 32],
    ['near the start: no margin above the content', 4, 200, 0],
    ['taller than the view: its top', 120, 600, 120],
  ])('%s', (_name, top, bottom, expected) => {
    expect(scrollTopShowing(100, 300, { top, bottom })).toBe(expected);
  });
});
