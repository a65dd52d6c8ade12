import { describe, expect, it } from 'vitest';
import { placeCard, tourTargetBox } from './placement';
import { tourStepAfter, tourSteps, type TourSnapshot } from './steps';

const snapshot = (over: Partial<TourSnapshot> = {}): TourSnapshot => ({
  connected: false,
  isDemo: false,
  sessionActive: false,
  phase: 'idle',
  seen: 0,
  expected: 0,
  results: 0,
  lastVerdict: null,
  ...over,
});
const demo = snapshot({ connected: true, isDemo: true });

describe('tour navigation', () => {
  it.each([
    ['next from 3 without the demo', 3, 1, snapshot(), 7],
    ['back from 7 without the demo', 7, -1, snapshot(), 3],
    ['next from 3 with the demo', 3, 1, demo, 4],
    ['back from 7 with the demo', 7, -1, demo, 6],
    ['next from 7 without the demo skips the faults step', 7, 1, snapshot(), 9],
    ['back from 9 without the demo', 9, -1, snapshot(), 7],
    ['back on 0 stays', 0, -1, snapshot(), 0],
    ['next on 9 stays on the last step', 9, 1, demo, 9],
    ['a real tester is not the demo', 3, 1, snapshot({ connected: true }), 7],
  ] as const)('%s', (_name, index, direction, snap, expected) => {
    expect(tourStepAfter(index, direction, snap)).toBe(expected);
  });
});

describe('tour step texts', () => {
  const body = (id: string, snap: TourSnapshot) => tourSteps.find((s) => s.id === id)!.body(snap);

  it('counts keys only when the reference expects some', () => {
    expect(body('keys', snapshot({ seen: 3, expected: 12 }))).toBe(
      'The operator presses every key once; markers turn green as they are seen (3 / 12 so far). An unknown key, a missing key after the timeout, or “Next keypad” ends the keypad with a FAIL.',
    );
    expect(body('keys', snapshot())).toMatch(/as they are seen\. An unknown key/);
  });

  it.each([
    ['PASS', 'PASS — the tester beeped OK. Every keypad'],
    ['FAIL', 'FAIL — the tester beeped an error. Every keypad'],
    [null, 'Each keypad gets PASS or FAIL. Every keypad'],
  ] as const)('verdict %s', (verdict, start) => {
    expect(body('result', snapshot({ lastVerdict: verdict }))).toMatch(new RegExp(`^${start}`));
  });

  it('warns on the last step when a real tester took the demo’s place', () => {
    expect(body('finish', snapshot({ connected: true }))).toMatch(/^The demo device was disconnected — reconnect it/);
    expect(body('finish', demo)).toMatch(/^Projects are saved/);
  });

  it('waits on the start step until a series runs, and on insert until it leaves waiting_insert', () => {
    const start = tourSteps[4]!;
    const insert = tourSteps[5]!;
    expect(start.advanceWhen!(demo)).toBe(false);
    expect(start.advanceWhen!({ ...demo, sessionActive: true })).toBe(true);
    expect(insert.advanceWhen!({ ...demo, sessionActive: true, phase: 'waiting_insert' })).toBe(false);
    expect(insert.advanceWhen!({ ...demo, sessionActive: true, phase: 'static_scan' })).toBe(true);
    expect(tourSteps.map((s) => s.id)).toEqual([
      'connect', 'canvas', 'markers', 'discovery', 'start', 'insert', 'keys', 'result', 'faults', 'finish',
    ]);
  });
});

describe('card placement', () => {
  const view = { width: 1000, height: 700 };
  const card = { width: 340, height: 200 };

  it('grows the target by 6 px and has no box for an element of no size', () => {
    expect(tourTargetBox({ top: 100, left: 50, width: 10, height: 20 })).toEqual({ top: 94, left: 44, width: 22, height: 32 });
    expect(tourTargetBox({ top: 100, left: 50, width: 0, height: 0 })).toBeNull();
    expect(tourTargetBox(null)).toBeNull();
  });

  it.each([
    ['bottom, room below', { top: 100, left: 400, width: 200, height: 50 }, 'bottom', { top: 162, left: 330, side: 'bottom' }],
    ['bottom flips to top', { top: 560, left: 400, width: 200, height: 50 }, 'bottom', { top: 348, left: 330, side: 'top' }],
    ['left, 12 px from the box', { top: 300, left: 600, width: 100, height: 100 }, 'left', { top: 250, left: 248, side: 'left' }],
    ['left flips to right', { top: 300, left: 100, width: 100, height: 100 }, 'left', { top: 250, left: 212, side: 'right' }],
    ['kept 12 px inside the window', { top: 100, left: 0, width: 40, height: 20 }, 'bottom', { top: 132, left: 12, side: 'bottom' }],
  ] as const)('%s', (_name, box, placement, expected) => {
    expect(placeCard(box, placement, card, view)).toEqual(expected);
  });

  it.each([
    [
      'top, slid sideways off a box it must not cover',
      { top: 500, left: 100, width: 800, height: 150 },
      'top',
      [{ top: 300, left: 600, width: 300, height: 180 }],
      { top: 288, left: 248, side: 'top' },
    ],
    [
      'left, slid down off a box it must not cover',
      { top: 300, left: 600, width: 100, height: 100 },
      'left',
      [{ top: 200, left: 100, width: 300, height: 200 }],
      { top: 412, left: 248, side: 'left' },
    ],
    [
      'stays put when no place beside the box is free',
      { top: 500, left: 100, width: 800, height: 150 },
      'top',
      [{ top: 300, left: 20, width: 960, height: 100 }],
      { top: 288, left: 330, side: 'top' },
    ],
  ] as const)('%s', (_name, box, placement, clear, expected) => {
    expect(placeCard(box, placement, card, view, clear)).toEqual(expected);
  });

  it('centres the card without a target', () => {
    expect(placeCard(null, 'left', card, view)).toEqual({ top: 250, left: 330, side: null });
  });
});
