// The live pins: the last static scan and the key events since, fed by the device events, and
// the 25 pin states they make, published on their own schedule (see `take`).
import type { DeviceEvent, MeasurePair, PinEntry } from '../api/types';
import { ListenerSet } from '../util/listenerSet';
import { mergePairs, mergePinStates, mergePins } from './pins';

/**
 * Live pins go to the screen at most this often while key events stream in: a human watching
 * the connector sees no difference, and the page keeps its time for the events themselves.
 */
export const LIVE_PINS_INTERVAL_MS = 100;

export interface LiveResults {
  lastStatic: MeasurePair[];
  lastMech: MeasurePair[];
  lastCap: PinEntry[];
}

const NO_RESULTS: LiveResults = { lastStatic: [], lastMech: [], lastCap: [] };

export class LivePins {
  private results: LiveResults = NO_RESULTS;
  private cache: { results: LiveResults; states: string[] } | null = null;
  // What the UI renders: the pin states as last published.
  private published: string[];
  private readonly listeners = new ListenerSet<void>();
  private queued = false; // a publication waits for the current task to end
  private timer: ReturnType<typeof setTimeout> | null = null; // the interval after one

  constructor() {
    this.published = this.pinStates;
  }

  /** The results now, for work that reads them when it runs. */
  getResults = (): LiveResults => this.results;

  /** The 25 pin states now, computed again only when the results changed. */
  get pinStates(): string[] {
    const { results } = this;
    if (this.cache?.results === results) return this.cache.states;
    const states = mergePinStates(results.lastStatic, results.lastMech, results.lastCap);
    this.cache = { results, states };
    return states;
  }

  /** The 25 pin states as last published (stable between publications). */
  getPinStates = (): string[] => this.published;

  /** Hears of every change of the published pin states. */
  subscribe = (listener: () => void): (() => void) => this.listeners.on(listener);

  /**
   * Takes one device event in at once (`getResults` sees it immediately). Events come in
   * bursts, so the pins are published once the current task (a whole delivery of events) is
   * done and then at most every LIVE_PINS_INTERVAL_MS: a burst costs one render of the pins.
   */
  take(event: DeviceEvent): void {
    const { results } = this;
    switch (event.kind) {
      case 'static_measure':
        this.results = { lastStatic: event.payload.pairs, lastMech: [], lastCap: [] };
        break;
      case 'button_mech':
        this.results = { ...results, lastMech: mergePairs(results.lastMech, event.payload.pairs) };
        break;
      case 'button_cap':
        this.results = { ...results, lastCap: mergePins(results.lastCap, event.payload.pins) };
        break;
      default:
        return;
    }
    this.changed();
  }

  /** Forgets the results, and shows so at once. */
  clear(): void {
    this.results = NO_RESULTS;
    this.publishAlong(() => {});
  }

  /**
   * Runs `publish` (a publication of what shows beside the pins) with the waiting pins taken
   * as published, then tells the pin listeners if they moved: both render the same moment.
   */
  publishAlong(publish: () => void): void {
    const moved = this.takePins();
    publish();
    if (moved) this.listeners.emit();
  }

  /** Ends the pending publication (the device's tear-down). */
  stop(): void {
    this.queued = false;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  /** Takes the pin states now as the published ones; true when they changed. */
  private takePins(): boolean {
    const pins = this.pinStates;
    if (pins === this.published) return false;
    this.published = pins;
    return true;
  }

  private changed(): void {
    // A publication is on its way (after this task, or at the end of the interval) and takes
    // this change along.
    if (this.queued || this.timer !== null) return;
    this.queued = true;
    queueMicrotask(() => {
      if (!this.queued) return; // stopped meanwhile
      this.queued = false;
      this.publish();
    });
  }

  private publish(): void {
    if (this.takePins()) this.listeners.emit();
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.pinStates !== this.published) this.publish();
    }, LIVE_PINS_INTERVAL_MS);
  }
}
