// The guided tour's ten steps, the snapshot they read and how navigation passes over steps that
// need the demo tester. Pure: no React, no storage.
import { clamp } from '../util/clamp';

/** The work tabs, by id: the tour names the tab of each step; the frame shows them (WORK_TABS). */
export type WorkTabId = 'project' | 'discovery' | 'test' | 'settings';
export type Placement = 'top' | 'bottom' | 'left' | 'right';

export interface TourSnapshot {
  connected: boolean;
  isDemo: boolean;
  sessionActive: boolean;
  phase: string;
  seen: number;
  expected: number;
  results: number;
  lastVerdict: 'PASS' | 'FAIL' | null;
}

export interface TourStep {
  id: string;
  tab: WorkTabId | null;
  target: string;
  title: string;
  body: (snapshot: TourSnapshot) => string;
  placement: Placement;
  /**
   * A second element the step is about (its `data-tour` value): lit and brought into view with the
   * target, and never covered by the card.
   */
  companion?: string;
  waitingFor?: string;
  advanceWhen?: (snapshot: TourSnapshot) => boolean;
  requires?: (snapshot: TourSnapshot) => boolean;
}

export const demoTourReady = (s: TourSnapshot): boolean => s.connected && s.isDemo;

export const tourSteps: readonly TourStep[] = [
  {
    id: 'connect',
    tab: null,
    target: 'status-bar',
    placement: 'bottom',
    title: 'The tester',
    body: (s) =>
      s.isDemo && s.connected
        ? 'You are connected to the demo device, a simulated KX40B with a keypad you drive from the panel on the right. With a real KX40B, pick its port here and press Connect.'
        : 'Pick the KX40B port here and press Connect. Without hardware, choose “Demo device” to try everything with a simulated keypad.',
  },
  {
    id: 'canvas',
    tab: 'project',
    target: 'canvas',
    placement: 'right',
    title: 'The membrane',
    body: () =>
      'A project starts with a picture of the membrane. Markers on it are the keys (amber) and LEDs (green) to test: use “Add key” / “Add LED” and click on the image, drag markers to move them.',
  },
  {
    id: 'markers',
    tab: 'project',
    target: 'markers',
    placement: 'left',
    title: 'Names and contacts',
    body: () =>
      'Every marker has a name and a contact on the DB25 connector: a pin pair for a key, a LED pair for a LED. Keys are mapped automatically in the Discovery tab; LEDs are picked from the static reference — a scan of a known-good keypad recording its LEDs and permanent shorts (button on the left).',
  },
  {
    id: 'discovery',
    tab: 'discovery',
    target: 'discovery-start',
    placement: 'bottom',
    title: 'Discovery',
    body: () =>
      'With a good keypad inserted, Discovery highlights one key marker at a time; press that key on the keypad and the contact that closes is recorded. The sample project is already mapped, so we skip it for now.',
  },
  {
    id: 'start',
    tab: 'test',
    target: 'start-series',
    placement: 'bottom',
    title: 'Testing a series',
    requires: demoTourReady,
    waitingFor: 'Click “Start series”',
    advanceWhen: (s) => s.sessionActive,
    body: () =>
      'Production testing happens here, one keypad after another. Start a series now — “Start with live CSV…” does the same and appends every result to a file as you go.',
  },
  {
    id: 'insert',
    tab: 'test',
    target: 'demo-insert',
    placement: 'left',
    title: 'Insert a keypad',
    requires: demoTourReady,
    waitingFor: 'Press “Insert keypad”',
    advanceWhen: (s) => s.sessionActive && s.phase !== 'waiting_insert',
    body: () =>
      'The tester waits for a keypad. On the real bench you plug it in; with the demo device, press “Insert keypad”. Its LEDs and shorts are checked against the reference first.',
  },
  {
    id: 'keys',
    tab: 'test',
    target: 'demo-keys',
    placement: 'left',
    title: 'Press every key',
    requires: demoTourReady,
    waitingFor: 'Tap every key of the demo keypad',
    advanceWhen: (s) => s.results >= 1,
    body: (s) =>
      'The operator presses every key once; markers turn green as they are seen' +
      (s.expected > 0 ? ` (${s.seen} / ${s.expected} so far)` : '') +
      '. An unknown key, a missing key after the timeout, or “Next keypad” ends the keypad with a FAIL.',
  },
  {
    id: 'result',
    tab: 'test',
    target: 'results',
    // The step speaks of the verdict itself too.
    companion: 'last-result',
    placement: 'top',
    title: 'The verdict',
    body: (s) =>
      (s.lastVerdict === 'PASS'
        ? 'PASS — the tester beeped OK.'
        : s.lastVerdict === 'FAIL'
          ? 'FAIL — the tester beeped an error.'
          : 'Each keypad gets PASS or FAIL.') +
      ' Every keypad is listed here with its failures; “Export CSV” saves the whole series. Now remove the keypad (or wait for it to be removed) and the next one can go in.',
  },
  {
    id: 'faults',
    tab: 'test',
    target: 'demo-faults',
    placement: 'left',
    title: 'Seeing a FAIL',
    requires: demoTourReady,
    body: () =>
      'To see how failures look, remove the demo keypad, switch a fault on and insert it again: a missing LED or an extra short fails the static check and names the LED; a stuck key reads as a short. “Press an unknown key” fails a key scan immediately.',
  },
  {
    id: 'finish',
    tab: null,
    target: 'file-menu',
    placement: 'bottom',
    title: 'That’s it',
    body: (s) =>
      (s.connected && !s.isDemo
        ? 'The demo device was disconnected — reconnect it from Help → Demo mode to try again. '
        : '') +
      'Projects are saved as a single JSON file (the image is embedded) from the File menu; test settings live in the Settings tab. You can replay this tour any time from Help → Welcome tour.',
  },
];

export const TOUR_TOTAL = tourSteps.length;

/**
 * The step reached from `index` in `direction`, passing over inner steps whose requirement does
 * not hold. The first and last steps are never passed over.
 */
export function tourStepAfter(index: number, direction: 1 | -1, snapshot: TourSnapshot): number {
  const last = tourSteps.length - 1;
  let next = index + direction;
  while (next > 0 && next < last) {
    const requires = tourSteps[next]!.requires;
    if (!requires || requires(snapshot)) break;
    next += direction;
  }
  return clamp(next, 0, last);
}
