// Static pairs and LED markers for the LED-mapping tests.
import type { MeasurePair, PinState } from '../api/types';
import type { Marker } from '../project/types';
import { marker } from '../test/fixtures';

/** A static pair, an LED (anode on `pin_a`) unless states are given. */
export const pair = (pin_a: number, pin_b: number, state_a: PinState = 'LED_A', state_b: PinState = 'LED_C'): MeasurePair => ({
  pin_a,
  state_a,
  pin_b,
  state_b,
  vdrop_ab: 90,
  vdrop_ba: 0,
});

/** An LED marker, mapped to `pins` or unmapped. */
export const led = (id: string, name: string, pins: [number, number] | null = null): Marker =>
  marker(id, 'led', name, pins ? { kind: 'led', pin_a: pins[0], pin_b: pins[1] } : null);
