// The project the browser tests open: two keys on the demo keypad's matrix and its PWR LED.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const ICON = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'assets', '128x128.png'));

/** One static pair; 'LED' stands for an LED's anode and cathode. */
export const pair = (pin_a: number, pin_b: number, state: string, vdrop = 0) => ({
  pin_a,
  pin_b,
  state_a: state === 'LED' ? 'LED_A' : state,
  state_b: state === 'LED' ? 'LED_C' : state,
  vdrop_ab: vdrop,
  vdrop_ba: 0,
});

/** The demo keypad's static pairs: two LEDs and a short. */
export const DEMO_STATIC = [pair(0, 1, 'LED', 95), pair(22, 23, 'LED', 95), pair(20, 21, 'SHORT')];

export const FIXTURE = {
  schemaVersion: 1,
  meta: {
    name: 'Fixture keypad',
    client: 'ACME',
    operator: 'Op',
    lot: 'L-1',
    notes: '',
    createdAt: '2025-03-01T10:00:00.000Z',
    updatedAt: '2025-03-01T10:00:00.000Z',
  },
  config: { sensitivity: 64, buzzer: 100, capacitive: false, dutTimeoutS: 30, detectAutoSkipMs: 2000 },
  image: { dataUrl: `data:image/png;base64,${ICON.toString('base64')}`, width: 128, height: 128 },
  markers: [
    { id: 'k1', kind: 'button', name: 'K1', x: 0.25, y: 0.5, contact: { kind: 'mech', pin_a: 2, pin_b: 6 } },
    { id: 'k2', kind: 'button', name: 'K2', x: 0.5, y: 0.5, contact: { kind: 'mech', pin_a: 2, pin_b: 7 } },
    { id: 'pwr', kind: 'led', name: 'PWR', x: 0.75, y: 0.2, contact: { kind: 'led', pin_a: 0, pin_b: 1 } },
  ],
  reference: { static: DEMO_STATIC },
};
