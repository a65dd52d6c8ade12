import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LIVE_PINS_INTERVAL_MS, LivePins } from './livePins';
import { measurePair as pair } from '../test/fixtures';

const mech = (n: number) => ({
  kind: 'button_mech' as const,
  payload: { pairs: [{ pin_a: n % 4, state_a: 'BUT1' as const, pin_b: 4 + (n % 4), state_b: 'BUT1' as const, vdrop_ab: 0, vdrop_ba: n }] },
});
const afterTask = () => Promise.resolve();

describe('the live pins', () => {
  it('keys merge until the next static scan', () => {
    const live = new LivePins();
    live.take({ kind: 'static_measure', payload: { pairs: [pair(0, 'LED_A', 1, 'LED_C')] } });
    live.take({ kind: 'button_mech', payload: { pairs: [pair(6, 'BUT1', 2, 'BUT1')] } });
    live.take({ kind: 'button_mech', payload: { pairs: [pair(2, 'BUT0', 6, 'BUT0'), pair(7, 'BUT1', 3, 'BUT1')] } });
    live.take({ kind: 'button_cap', payload: { pins: [{ pin: 12, state: 'TCH1' }] } });
    const before = live.pinStates;
    expect(live.pinStates).toBe(before); // not computed again without a change
    expect([before[0], before[2], before[6], before[7], before[12]]).toEqual(['LED_A', 'BUT0', 'BUT0', 'BUT1', 'TCH1']);
    expect(live.getResults().lastMech).toHaveLength(2);
    live.take({ kind: 'ack', payload: { endpoint: 'MES_STATIC' } });
    expect(live.pinStates).toBe(before);
    live.take({ kind: 'static_measure', payload: { pairs: [] } });
    expect(live.pinStates.every((s) => s === 'NOT_CONNECTED')).toBe(true);
    expect(live.getResults().lastCap).toEqual([]);
  });
});

describe('publishing the live pins', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  function listened() {
    const live = new LivePins();
    const pins: string[][] = [];
    live.subscribe(() => pins.push(live.getPinStates()));
    return { live, pins };
  }

  it('while key events keep coming, the pins go out at most every interval, and the last change is never left behind', async () => {
    const { live, pins } = listened();
    live.take(mech(0));
    expect(pins).toHaveLength(0);
    await afterTask();
    expect(pins).toHaveLength(1);
    live.take(mech(1));
    vi.advanceTimersByTime(LIVE_PINS_INTERVAL_MS / 2);
    live.take(mech(2));
    await afterTask();
    vi.advanceTimersByTime(LIVE_PINS_INTERVAL_MS / 2 - 1);
    expect(pins).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(pins).toHaveLength(2);
    expect(pins[1]![2]).toBe('BUT1');
    // A quiet interval ends the throttling: the next event goes out after its task again.
    vi.advanceTimersByTime(LIVE_PINS_INTERVAL_MS);
    expect(pins).toHaveLength(2);
    live.take(mech(3));
    await afterTask();
    expect(pins).toHaveLength(3);
  });

  it('clearing shows at once, also in the middle of an interval, and ends nothing waiting', async () => {
    const { live, pins } = listened();
    live.take(mech(0));
    await afterTask();
    live.take(mech(1));
    live.clear();
    expect(pins).toHaveLength(2);
    expect(pins[1]!.every((p) => p === 'NOT_CONNECTED')).toBe(true);
    live.take(mech(2));
    vi.advanceTimersByTime(LIVE_PINS_INTERVAL_MS);
    expect(pins).toHaveLength(3);
    expect(pins[2]![2]).toBe('BUT1');
  });

  it('stopping drops the publication that waits, after the task or at the end of the interval', async () => {
    const { live, pins } = listened();
    live.take(mech(0));
    live.stop();
    await afterTask();
    expect(pins).toHaveLength(0);
    live.take(mech(1));
    await afterTask();
    live.take(mech(2));
    live.stop();
    vi.advanceTimersByTime(10 * LIVE_PINS_INTERVAL_MS);
    expect(pins).toHaveLength(1);
  });
});
