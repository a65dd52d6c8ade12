import type { MeasurePair } from '../api/types';
import type { PairContact, TouchContact } from '../project/types';

/** A key's contact: the project document's forms, an LED pair excepted. */
export type DemoContact = (PairContact & { kind: 'mech' }) | TouchContact;

export interface DemoKey {
  label: string;
  contact: DemoContact;
}

export interface DemoKeypad {
  static: MeasurePair[];
  keys: DemoKey[];
}

const ROW_PINS = [2, 3, 4, 5];
const COLUMN_PINS = [6, 7, 8];
const LABELS = ['1', '2', '3', '4', '5', '6', '7', '8', '9', '*', '0', '#'];

/** A 4 x 3 matrix keypad with two LEDs and a fixed short. */
export const defaultDemoKeypad: DemoKeypad = {
  static: [
    { pin_a: 0, state_a: 'LED_A', pin_b: 1, state_b: 'LED_C', vdrop_ab: 95, vdrop_ba: 0 },
    { pin_a: 22, state_a: 'LED_A', pin_b: 23, state_b: 'LED_C', vdrop_ab: 95, vdrop_ba: 0 },
    { pin_a: 20, state_a: 'SHORT', pin_b: 21, state_b: 'SHORT', vdrop_ab: 0, vdrop_ba: 0 },
  ],
  keys: ROW_PINS.flatMap((row, r) =>
    COLUMN_PINS.map((column, c) => ({
      label: LABELS[r * COLUMN_PINS.length + c]!,
      contact: { kind: 'mech' as const, pin_a: column, pin_b: row },
    })),
  ),
};

export type DemoFaultId = 'ledMissing' | 'extraShort' | 'stuckKey';

export interface DemoFault {
  id: DemoFaultId;
  label: string;
  help: string;
}

export const demoFaults: readonly DemoFault[] = [
  { id: 'ledMissing', label: 'LED missing', help: 'First LED pair is not reported by the static scan' },
  { id: 'extraShort', label: 'Extra short', help: 'Pins 24-25 read as a permanent short' },
  {
    id: 'stuckKey',
    label: 'Stuck key',
    help: 'First key is held down: reads as a short in the static scan',
  },
];
