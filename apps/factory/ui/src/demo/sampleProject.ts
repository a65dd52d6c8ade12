// The sample project "Demo keypad 4x3": the demo tester's default keypad drawn as a picture, with
// its twelve keys and two LEDs already mapped, so a first series needs no setup.
import { createProject } from '../project/document';
import type { Marker, Project } from '../project/types';
import { defaultDemoKeypad } from './keypad';

export const SAMPLE_WIDTH = 640;
export const SAMPLE_HEIGHT = 880;

const KEY_X = (column: number) => 110 + column * 160;
const KEY_Y = (row: number) => 250 + row * 150;
const LEDS = [
  { id: 'led-pwr', name: 'PWR', x: 150, y: 165, pins: [0, 1], fill: '#2fb344', stroke: '#1c7a2c' },
  { id: 'led-err', name: 'ERR', x: 490, y: 165, pins: [22, 23], fill: '#f59f00', stroke: '#b35c00' },
] as const;

function keySvg(label: string, index: number): string {
  const cx = KEY_X(index % 3);
  const cy = KEY_Y(Math.floor(index / 3));
  return (
    `<rect x="${cx - 55}" y="${cy - 50}" width="110" height="100" rx="14" fill="#eceef1" stroke="#9aa1a9" stroke-width="3"/>` +
    `<text x="${cx}" y="${cy + 16}" text-anchor="middle" font-size="44" font-weight="bold" fill="#3b4148">${label}</text>`
  );
}

/** The picture of the demo keypad: 640 × 880, sans-serif. */
export const sampleKeypadSvg: string = [
  `<svg xmlns="http://www.w3.org/2000/svg" width="${SAMPLE_WIDTH}" height="${SAMPLE_HEIGHT}" viewBox="0 0 ${SAMPLE_WIDTH} ${SAMPLE_HEIGHT}" font-family="Arial, Helvetica, sans-serif">`,
  `<rect width="${SAMPLE_WIDTH}" height="${SAMPLE_HEIGHT}" rx="28" fill="#f5f6f8"/>`,
  '<rect x="24" y="24" width="592" height="832" rx="20" fill="#d5d9de" stroke="#8b929a" stroke-width="3"/>',
  '<text x="320" y="110" text-anchor="middle" font-size="34" font-weight="bold" letter-spacing="6" fill="#2f353c">DEMO KEYPAD</text>',
  ...LEDS.map(
    (led) =>
      `<circle cx="${led.x}" cy="${led.y}" r="14" fill="${led.fill}" stroke="${led.stroke}" stroke-width="3"/>` +
      `<text x="${led.x}" y="205" text-anchor="middle" font-size="20" fill="#2f353c">${led.name}</text>`,
  ),
  ...defaultDemoKeypad.keys.map((key, index) => keySvg(key.label, index)),
  '</svg>',
].join('\n');

/** Base64 of the text's UTF-8 bytes (btoa takes Latin-1 only and throws on anything else). */
export function utf8Base64(text: string): string {
  return btoa(Array.from(new TextEncoder().encode(text), (byte) => String.fromCharCode(byte)).join(''));
}

export const sampleKeypadDataUrl = `data:image/svg+xml;base64,${utf8Base64(sampleKeypadSvg)}`;

/** A new copy of the sample project, dated `now`. */
export function sampleProject(now: Date = new Date()): Project {
  const project = createProject(now);
  const keys: Marker[] = defaultDemoKeypad.keys.map((key, s) => ({
    id: `key-${s + 1}`,
    kind: 'button',
    name: `K${key.label}`,
    x: KEY_X(s % 3) / SAMPLE_WIDTH,
    y: KEY_Y(Math.floor(s / 3)) / SAMPLE_HEIGHT,
    contact: { ...key.contact },
  }));
  const leds: Marker[] = LEDS.map((led) => ({
    id: led.id,
    kind: 'led',
    name: led.name,
    x: led.x / SAMPLE_WIDTH,
    y: led.y / SAMPLE_HEIGHT,
    contact: { kind: 'led', pin_a: led.pins[0], pin_b: led.pins[1] },
  }));
  return {
    ...project,
    meta: {
      ...project.meta,
      name: 'Demo keypad 4x3',
      client: 'NORVELIX',
      operator: 'Demo operator',
      lot: 'DEMO-LOT-1',
      notes: 'Sample project shipped with KX40B Factory. Works with the demo device.',
    },
    image: { dataUrl: sampleKeypadDataUrl, width: SAMPLE_WIDTH, height: SAMPLE_HEIGHT },
    markers: [...keys, ...leds],
    reference: { static: defaultDemoKeypad.static.map((pair) => ({ ...pair })) },
  };
}
