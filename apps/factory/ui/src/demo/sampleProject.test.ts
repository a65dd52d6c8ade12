import { describe, expect, it } from 'vitest';
import { createProject, serializeProject } from '../project/document';
import { contactLabel } from '../project/derive';
import { parseProject } from '../project/parse';
import type { Marker, Project } from '../project/types';
import { defaultDemoKeypad } from './keypad';
import { demoKeypadFor, demoKeypadFromProject } from './projectKeypad';
import { sampleKeypadDataUrl, sampleKeypadSvg, sampleProject, utf8Base64 } from './sampleProject';

const NOW = new Date('2024-05-06T07:08:09.010Z');

function decodeDataUrl(url: string): string {
  const prefix = 'data:image/svg+xml;base64,';
  expect(url.startsWith(prefix)).toBe(true);
  return new TextDecoder().decode(Buffer.from(url.slice(prefix.length), 'base64'));
}

describe('utf8Base64', () => {
  it.each(['', 'a', 'ab', 'abc', 'DEMO KEYPAD', '4×3 keypad → é € 😀'])('%j matches the UTF-8 bytes', (text) => {
    expect(utf8Base64(text)).toBe(Buffer.from(text, 'utf8').toString('base64'));
  });
});

describe('sampleProject', () => {
  const project = sampleProject(NOW);
  const keys = project.markers.filter((m) => m.kind === 'button');

  it('describes the demo keypad 4x3 with the default keypad wiring', () => {
    expect(project.meta).toEqual({
      name: 'Demo keypad 4x3',
      client: 'NORVELIX',
      operator: 'Demo operator',
      lot: 'DEMO-LOT-1',
      notes: 'Sample project shipped with KX40B Factory. Works with the demo device.',
      createdAt: '2024-05-06T07:08:09.010Z',
      updatedAt: '2024-05-06T07:08:09.010Z',
    });
    expect(project.config).toEqual(createProject(NOW).config);
    expect(project.reference.static).toEqual(defaultDemoKeypad.static);
    expect(project.image).toEqual({ dataUrl: sampleKeypadDataUrl, width: 640, height: 880 });
    expect(project.markers.map((m) => `${m.id}:${m.name}`)).toEqual([
      ...['1', '2', '3', '4', '5', '6', '7', '8', '9', '*', '0', '#'].map((label, s) => `key-${s + 1}:K${label}`),
      'led-pwr:PWR',
      'led-err:ERR',
    ]);
    expect(keys.map((m) => m.contact)).toEqual(defaultDemoKeypad.keys.map((k) => k.contact));
    expect(project.markers.slice(12)).toEqual<Marker[]>([
      { id: 'led-pwr', kind: 'led', name: 'PWR', x: 150 / 640, y: 165 / 880, contact: { kind: 'led', pin_a: 0, pin_b: 1 } },
      { id: 'led-err', kind: 'led', name: 'ERR', x: 490 / 640, y: 165 / 880, contact: { kind: 'led', pin_a: 22, pin_b: 23 } },
    ]);
    expect(keys.at(-1)).toMatchObject({ name: 'K#', x: 430 / 640, y: 700 / 880 });
  });

  it('is a fresh copy each time: editing one leaves the default keypad alone', () => {
    const copy = sampleProject(NOW);
    (copy.markers[0]!.contact as { pin_a: number }).pin_a = 24;
    copy.reference.static[0]!.vdrop_ab = 1;
    expect(defaultDemoKeypad.keys[0]!.contact).toEqual({ kind: 'mech', pin_a: 6, pin_b: 2 });
    expect(defaultDemoKeypad.static[0]!.vdrop_ab).toBe(95);
  });

  it('K1 reads 7-3 (column pin first); a saved and reopened copy holds the same pins, lower first', () => {
    expect(contactLabel(keys[0]!.contact)).toBe('7-3');
    const reopened = parseProject(serializeProject(project), NOW);
    if (!reopened.ok) throw new Error(reopened.error);
    const k1 = reopened.project.markers.find((m) => m.name === 'K1')!;
    expect(k1.contact).toEqual({ kind: 'mech', pin_a: 2, pin_b: 6 });
    expect(contactLabel(k1.contact)).toBe('3-7');
    expect(reopened.project).toEqual({
      ...project,
      markers: project.markers.map((m) =>
        m.contact?.kind === 'mech' ? { ...m, contact: { ...m.contact, pin_a: m.contact.pin_b, pin_b: m.contact.pin_a } } : m,
      ),
      reference: { static: project.reference.static },
    });
  });

  it('its picture is a 640 × 880 SVG whose keys and dots lie under the markers', () => {
    const text = decodeDataUrl(sampleKeypadDataUrl);
    expect(text).toBe(sampleKeypadSvg);
    const svg = new DOMParser().parseFromString(text, 'image/svg+xml').documentElement;
    expect(svg.querySelector('parsererror')).toBeNull();
    expect([svg.tagName, svg.getAttribute('width'), svg.getAttribute('height'), svg.getAttribute('viewBox')]).toEqual([
      'svg',
      '640',
      '880',
      '0 0 640 880',
    ]);
    expect(svg.getAttribute('font-family')).toMatch(/^Arial,.*sans-serif$/);
    const centre = (el: Element, a: string, b: string, dx = 0, dy = 0) =>
      `${Number(el.getAttribute(a)) + dx},${Number(el.getAttribute(b)) + dy}`;
    const keyCentres = [...svg.querySelectorAll('rect[width="110"]')].map((r) => centre(r, 'x', 'y', 55, 50));
    const dotCentres = [...svg.querySelectorAll('circle')].map((c) => centre(c, 'cx', 'cy'));
    expect([...keyCentres, ...dotCentres]).toEqual(project.markers.map((m) => `${Math.round(m.x * 640)},${Math.round(m.y * 880)}`));
    const labels = [...svg.querySelectorAll('text')].map((t) => t.textContent);
    expect(labels).toEqual(['DEMO KEYPAD', 'PWR', 'ERR', ...defaultDemoKeypad.keys.map((k) => k.label)]);
  });
});

describe('demoKeypadFromProject', () => {
  const base = createProject(NOW);
  const marker = (name: string, kind: Marker['kind'], contact: Marker['contact']): Marker => ({
    id: name,
    kind,
    name,
    x: 0.5,
    y: 0.5,
    contact,
  });
  const led = marker('L1', 'led', { kind: 'led', pin_a: 0, pin_b: 1 });
  const staticPair = defaultDemoKeypad.static[2]!;

  it.each<[string, Project, object | null]>([
    ['an empty project gives none', base, null],
    ['LEDs alone and no static reference give none', { ...base, markers: [led] }, null],
    ['a static reference without keys gives a keypad without keys', { ...base, markers: [led], reference: { static: [staticPair] } }, { keys: [], static: [staticPair] }],
    [
      'mapped keys in project order; unmapped ones and LEDs left out',
      {
        ...base,
        markers: [
          marker('B2', 'button', { kind: 'touch', pin: 9 }),
          marker('B0', 'button', null),
          led,
          marker('B1', 'button', { kind: 'mech', pin_a: 6, pin_b: 2 }),
        ],
      },
      {
        keys: [
          { label: 'B2', contact: { kind: 'touch', pin: 9 } },
          { label: 'B1', contact: { kind: 'mech', pin_a: 6, pin_b: 2 } },
        ],
        static: [],
      },
    ],
  ])('%s', (_, project, keypad) => {
    expect(demoKeypadFromProject(project)).toEqual(keypad);
  });

  it('the sample project rewires to the default keypad with its labels prefixed', () => {
    const keypad = demoKeypadFor(sampleProject(NOW));
    expect(keypad.static).toEqual(defaultDemoKeypad.static);
    expect(keypad.keys).toEqual(defaultDemoKeypad.keys.map((k) => ({ ...k, label: `K${k.label}` })));
    expect(demoKeypadFor({ ...base, markers: [led] })).toBe(defaultDemoKeypad);
  });
});
