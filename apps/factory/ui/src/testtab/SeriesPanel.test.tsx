import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { initialSessionState } from '../session/sessionReducer';
import type { KeypadResult, SessionPhase, SessionState } from '../session/types';
import { keypadResult } from '../test/fixtures';
import { ResultsTable } from './ResultsTable';
import { SeriesPanel } from './SeriesPanel';

const session = (phase: SessionPhase, extra: Partial<SessionState> = {}): SessionState => ({
  ...initialSessionState,
  active: phase.name !== 'idle',
  phase,
  dutIndex: 3,
  ...extra,
});

function renderPanel(state: SessionState, blocker = '') {
  const actions = { start: vi.fn(async () => {}), stop: vi.fn(), skipDetect: vi.fn(), nextDut: vi.fn(), setSerial: vi.fn() };
  const view = render(<SeriesPanel session={state} actions={actions} blocker={blocker} />);
  /** The panel after the series moved on to `next`. */
  const moveTo = (next: SessionState) => view.rerender(<SeriesPanel session={next} actions={actions} blocker={blocker} />);
  return { actions, view, moveTo };
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const figure = (label: string) => document.querySelector(`[data-figure="${label}"]`)!.textContent;

afterEach(() => {
  vi.useRealTimers();
});

describe('SeriesPanel', () => {
  it('stopped: both starts, the counters and the yield', () => {
    const { actions } = renderPanel(session({ name: 'idle' }, { passCount: 2, failCount: 1, demo: true }));
    expect(screen.getByText('STOPPED')).toBeTruthy();
    expect(screen.getByText('DEMO')).toBeTruthy();
    expect([figure('Tested'), figure('Pass'), figure('Fail'), figure('Yield')]).toEqual(['3', '2', '1', '67%']);
    expect(screen.getByTestId('series-status').textContent).toBe('No series running');
    expect((screen.getByLabelText('Serial of this keypad (optional)') as HTMLInputElement).disabled).toBe(true);
    fireEvent.click(button('Start series'));
    fireEvent.click(button('Start with live CSV…'));
    expect(actions.start.mock.calls).toEqual([[false], [true]]);
    expect(button('Start series').dataset.tour).toBe('start-series');
  });

  it('nothing tested shows the yield as a dash', () => {
    renderPanel(session({ name: 'idle' }));
    expect(figure('Yield')).toBe('—');
  });

  it('cannot start: both disabled, the reason as tooltip', async () => {
    renderPanel(session({ name: 'idle' }), 'Connect the KX40B (or the demo device) first');
    expect(button('Start series').disabled).toBe(true);
    expect(button('Start with live CSV…').disabled).toBe(true);
    fireEvent.mouseOver(button('Start series').parentElement!);
    expect((await screen.findByRole('tooltip')).textContent).toBe('Connect the KX40B (or the demo device) first');
  });

  it.each<[SessionPhase, boolean, boolean]>([
    [{ name: 'waiting_insert' }, false, true],
    [{ name: 'static_scan' }, true, false],
    [{ name: 'buttons', calibrated: true, progress: { seen: [], unexpected: [] } }, true, false],
    [{ name: 'waiting_remove' }, false, true],
  ])('running in %j: Next keypad %s, Skip detection %s, End series always', (phase, next, skip) => {
    const { actions } = renderPanel(session(phase));
    expect(screen.getByText('RUNNING')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Start series' })).toBeNull();
    expect(button('Next keypad').disabled).toBe(!next);
    expect(button('Skip detection').disabled).toBe(!skip);
    fireEvent.click(button('End series'));
    expect(actions.stop).toHaveBeenCalled();
  });

  it('the serial field sends every change', () => {
    const { actions } = renderPanel(session({ name: 'waiting_insert' }, { serial: 'A' }));
    fireEvent.change(screen.getByLabelText('Serial of this keypad (optional)'), { target: { value: 'A;7' } });
    expect(actions.setSerial).toHaveBeenCalledWith('A;7');
  });

  it('counts the keypad’s seconds down every 250 ms', () => {
    vi.useFakeTimers({ now: 1_000_000 });
    renderPanel(session({ name: 'static_scan' }, { dutDeadline: 1_000_000 + 30_000 }));
    const clock = screen.getByTestId('keypad-clock');
    expect(clock.textContent).toBe('keypad #3 · 30s');
    act(() => vi.advanceTimersByTime(250));
    expect(clock.textContent).toBe('keypad #3 · 30s');
    act(() => vi.advanceTimersByTime(750));
    expect(clock.textContent).toBe('keypad #3 · 29s');
    act(() => vi.advanceTimersByTime(40_000));
    expect(clock.textContent).toBe('keypad #3 · 0s');
  });

  it('without a keypad timeout shows only the keypad number', () => {
    renderPanel(session({ name: 'waiting_insert' }));
    expect(screen.getByTestId('keypad-clock').textContent).toBe('keypad #3');
    expect(screen.getByTestId('series-status').textContent).toBe('Insert the next keypad' + 'keypad #3');
  });
});

describe('SeriesPanel focus', () => {
  const BUTTONS: SessionPhase = { name: 'buttons', calibrated: true, progress: { seen: [], unexpected: [] } };
  const serialField = () => screen.getByLabelText('Serial of this keypad (optional)');

  it.each<[string, SessionPhase, SessionPhase]>([
    ['Start series', { name: 'idle' }, { name: 'waiting_insert' }],
    ['Start with live CSV…', { name: 'idle' }, { name: 'waiting_insert' }],
    ['Next keypad', { name: 'static_scan' }, { name: 'waiting_remove' }],
    ['Next keypad', BUTTONS, { name: 'waiting_remove' }],
  ])('after "%s" in %j goes on to the serial field, not back to the page', (name, from, to) => {
    const { moveTo } = renderPanel(session(from));
    button(name).focus();
    fireEvent.click(button(name));
    moveTo(session(to));
    expect(document.activeElement).toBe(serialField());
  });

  it('moves only after the operator’s own step: not on a start that did not happen, not when the tester moves on', () => {
    const { moveTo } = renderPanel(session({ name: 'idle' }));
    button('Start with live CSV…').focus();
    fireEvent.click(button('Start with live CSV…'));
    moveTo(session({ name: 'idle' }));
    expect(document.activeElement).toBe(button('Start with live CSV…'));
    fireEvent.click(button('Start with live CSV…'));
    moveTo(session({ name: 'waiting_insert' }));
    expect(document.activeElement).toBe(serialField());

    button('End series').focus();
    moveTo(session({ name: 'static_scan' }));
    moveTo(session(BUTTONS));
    moveTo(session({ name: 'waiting_remove' }));
    expect(document.activeElement).toBe(button('End series'));
  });
});

/** Keypad `index`, started at 08:15:{index} local time. */
const result = (index: number, extra: Partial<KeypadResult> = {}): KeypadResult =>
  keypadResult({ index, startedAt: new Date(2025, 2, 4, 8, 15, index).toISOString(), durationMs: 1200 + index, ...extra });

describe('ResultsTable', () => {
  it('without results says so', () => {
    render(<ResultsTable results={[]} />);
    expect(screen.getByText('No keypad tested yet in this series.')).toBeTruthy();
    expect(screen.queryByRole('table')).toBeNull();
  });

  it('lists the newest first with time, serial, verdict, failures and duration', () => {
    const failures = [
      { kind: 'button' as const, name: 'K5', detail: 'not pressed' },
      { kind: 'static' as const, detail: 'unexpected 21-22 COM/COM' },
    ];
    render(<ResultsTable results={[result(1, { serial: 'A;7' }), result(2, { verdict: 'FAIL', failures })]} />);
    const rows = within(screen.getByRole('table')).getAllByRole('row').map((row) =>
      within(row)
        .queryAllByRole('cell')
        .map((cell) => cell.textContent),
    );
    expect(rows).toEqual([
      [],
      ['2', '08:15:02', '—', 'FAIL', 'key K5: not pressed; unexpected 21-22 COM/COM', '1202 ms'],
      ['1', '08:15:01', 'A;7', 'PASS', '', '1201 ms'],
    ]);
    expect(screen.getAllByRole('columnheader').map((h) => h.textContent)).toEqual([
      '#',
      'Time',
      'Serial',
      'Status',
      'Failures',
      'Duration',
    ]);
    expect(screen.getByText('key K5: not pressed; unexpected 21-22 COM/COM').getAttribute('title')).toBe(
      'key K5: not pressed; unexpected 21-22 COM/COM',
    );
  });
});
