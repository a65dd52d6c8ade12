import { describe, expect, it, vi } from 'vitest';
import type { MeasurePair } from '../api/types';
import messyFile from './__fixtures__/messy.json?raw';
import messySaved from './__fixtures__/messy.saved.json?raw';
import newProjectFile from './__fixtures__/new-project.json?raw';
import { contactLabel, deriveReference, newMarkerId, nextMarkerName, projectWarnings } from './derive';
import { createProject, projectFileName, ProjectSerializeError, serializeProject } from './document';
import { parseProject } from './parse';
import { marker } from '../test/fixtures';
import type { Contact, Marker, Project } from './types';

const NOW = new Date('2025-03-04T07:15:00.000Z');

function loaded(text: string): Project {
  const result = parseProject(text, NOW);
  if (!result.ok) throw new Error(`load failed: ${result.error}`);
  return result.project;
}

const mech = (pin_a: number, pin_b: number): Contact => ({ kind: 'mech', pin_a, pin_b });
const led = (pin_a: number, pin_b: number): Contact => ({ kind: 'led', pin_a, pin_b });
const touch = (pin: number): Contact => ({ kind: 'touch', pin });

function project(markers: Marker[], extra: Partial<Project> = {}): Project {
  return { ...createProject(NOW), image: { dataUrl: 'data:image/png;base64,', width: 1, height: 1 }, markers, ...extra };
}

// A minimal valid file with one field replaced.
function file(fields: Record<string, unknown>): string {
  return JSON.stringify({ schemaVersion: 1, markers: [], ...fields });
}

const okMarker = { id: 'a', kind: 'button', name: 'B1', x: 0.5, y: 0.5, contact: null };

describe('project file', () => {
  it('a new project saved at once', () => {
    expect(serializeProject(createProject(NOW))).toBe(newProjectFile);
    expect(newProjectFile.endsWith('}\n')).toBe(true);
  });

  it('a messy file loads normalised and saves back in the fixed form', () => {
    const project = loaded(messyFile);
    expect(project.config).toEqual({ sensitivity: 64, buzzer: 100, capacitive: false, dutTimeoutS: 2.5, detectAutoSkipMs: 0 });
    expect(serializeProject(project)).toBe(messySaved);
    // What was saved reads back as the same project.
    expect(loaded(messySaved)).toEqual(project);
  });

  it('static pairs stored from a scan keep the key order of the event', () => {
    const scanned = { pin_a: 2, state_a: 'LED_A', pin_b: 6, state_b: 'LED_C', vdrop_ab: 95, vdrop_ba: 0 } as MeasurePair;
    const text = serializeProject({ ...createProject(NOW), reference: { static: [scanned] } });
    expect(text).toContain(
      '"static": [\n      {\n        "pin_a": 2,\n        "state_a": "LED_A",\n        "pin_b": 6,\n        "state_b": "LED_C",',
    );
  });

  it.each([
    ['1.5e+21', 1.5e21],
    ['1e-7', 1e-7],
    ['0.000001', 1e-6],
    ['64', 64.0],
  ])('writes the number %s', (written, value) => {
    const text = serializeProject({ ...createProject(NOW), config: { ...createProject(NOW).config, dutTimeoutS: value } });
    expect(text).toContain(`"dutTimeoutS": ${written},`);
  });

  it.each([
    ['config.dutTimeoutS', (p: Project) => ({ ...p, config: { ...p.config, dutTimeoutS: Number.NaN } })],
    ['markers[0].x', (p: Project) => ({ ...p, markers: [{ ...marker('a', 'button', 'B1'), x: Infinity }] })],
    [
      'reference.static[0].vdrop_ab',
      (p: Project) => ({
        ...p,
        reference: { static: [{ pin_a: 1, pin_b: 2, state_a: 'LED_A', state_b: 'LED_C', vdrop_ab: -Infinity, vdrop_ba: 0 } as MeasurePair] },
      }),
    ],
  ])('refuses to write a project whose %s is not finite', (where, change) => {
    const broken = change(createProject(NOW));
    expect(() => serializeProject(broken)).toThrow(ProjectSerializeError);
    expect(() => serializeProject(broken)).toThrow(`${where} is not a finite number`);
  });
});

describe('loading checks', () => {
  const bad: [string, string, string][] = [
    ['not JSON', '{"schemaVersion": 1,', 'not a JSON file'],
    ['empty text', '', 'not a JSON file'],
    ['an array', '[{"schemaVersion": 1}]', 'not a project object'],
    ['null', 'null', 'not a project object'],
    ['a string', '"project"', 'not a project object'],
    ['schemaVersion missing', '{"markers": []}', 'unsupported schemaVersion undefined'],
    ['schemaVersion the string 1', file({ schemaVersion: '1' }), 'unsupported schemaVersion 1'],
    ['schemaVersion 2', file({ schemaVersion: 2 }), 'unsupported schemaVersion 2'],
    ['schemaVersion 1.5', file({ schemaVersion: 1.5 }), 'unsupported schemaVersion 1.5'],
    ['schemaVersion 1e21', '{"schemaVersion": 1e21}', 'unsupported schemaVersion 1e+21'],
    ['schemaVersion true', file({ schemaVersion: true }), 'unsupported schemaVersion true'],
    ['schemaVersion null', file({ schemaVersion: null }), 'unsupported schemaVersion null'],
    ['schemaVersion an object', file({ schemaVersion: { v: 1 } }), 'unsupported schemaVersion [object Object]'],
    ['schemaVersion an array', file({ schemaVersion: [1, 'a', [2, 3]] }), 'unsupported schemaVersion 1,a,2,3'],
    ['schemaVersion an object with a toString key', '{"schemaVersion": {"toString": 1}}', 'unsupported schemaVersion [object Object]'],
    ['image a string', file({ image: 'pic.png' }), 'invalid image'],
    ['image without dataUrl', file({ image: { width: 1, height: 1 } }), 'invalid image'],
    ['image with a text width', file({ image: { dataUrl: 'd', width: '1', height: 1 } }), 'invalid image'],
    ['bad image before missing markers', '{"schemaVersion": 1, "image": {"dataUrl": 5}}', 'invalid image'],
    ['markers missing', '{"schemaVersion": 1, "image": {"dataUrl": "d", "width": 0, "height": -1}}', 'markers must be an array'],
    ['markers an object', file({ markers: {} }), 'markers must be an array'],
    ['marker not an object', file({ markers: [okMarker, 7] }), 'marker #2: invalid marker'],
    ['marker without id', file({ markers: [{ ...okMarker, id: 1 }] }), 'marker #1: invalid marker'],
    ['marker with a text x', file({ markers: [{ ...okMarker, x: '0.5' }] }), 'marker #1: invalid marker'],
    ['marker kind', file({ markers: [{ ...okMarker, kind: 'switch' }] }), 'marker #1: invalid kind'],
    ['contact an array', file({ markers: [{ ...okMarker, contact: [1, 2] }] }), 'marker #1: contact must be an object'],
    ['equal pins', file({ markers: [okMarker, { ...okMarker, id: 'b', contact: mech(7, 7) }] }), 'marker #2: invalid contact pins'],
    ['pin 25', file({ markers: [okMarker, { ...okMarker, id: 'b', contact: mech(3, 25) }] }), 'marker #2: invalid contact pins'],
    ['fractional pin', file({ markers: [{ ...okMarker, contact: mech(1.5, 3) }] }), 'marker #1: invalid contact pins'],
    ['negative touch pin', file({ markers: [{ ...okMarker, contact: touch(-1) }] }), 'marker #1: invalid touch pin'],
    ['contact kind missing', file({ markers: [{ ...okMarker, contact: { pin: 1 } }] }), 'marker #1: unknown contact kind'],
    [
      'button with an LED contact',
      file({ markers: [okMarker, { ...okMarker, id: 'b', contact: led(1, 2) }] }),
      'marker #2: contact kind does not match marker kind',
    ],
    ['LED with a touch contact', file({ markers: [{ ...okMarker, kind: 'led', contact: touch(1) }] }), 'marker #1: contact kind does not match marker kind'],
    ['duplicate ids', file({ markers: [okMarker, { ...okMarker, name: 'B2' }] }), 'duplicate marker ids'],
    [
      'static entry without state',
      file({ reference: { static: [{ pin_a: 1, pin_b: 2, state_a: 'LED_A', state_b: 'LED_C' }, { pin_a: 1, pin_b: 2, state_a: 'LED_A' }] } }),
      'reference.static #2: invalid pin pair',
    ],
    ['static entry pin 25', file({ reference: { static: [{ pin_a: 25, pin_b: 2, state_a: 'A', state_b: 'B' }] } }), 'reference.static #1: invalid pin pair'],
    ['non-finite number', '{"schemaVersion": 1, "markers": [{"id": "a", "kind": "button", "name": "", "x": 1e400, "y": 0}]}', 'marker #1: invalid marker'],
    ['non-finite pin', '{"schemaVersion": 1, "markers": [{"id": "a", "kind": "button", "name": "", "x": 0, "y": 0, "contact": {"kind": "touch", "pin": 1e400}}]}', 'marker #1: invalid touch pin'],
  ];

  it.each(bad)('%s', (_case, text, message) => {
    expect(parseProject(text, NOW)).toEqual({ ok: false, error: message });
  });

  it('a file with only its version loads as an empty project stamped with the load time', () => {
    expect(loaded(file({}))).toEqual({ ...createProject(NOW), reference: { static: [] } });
  });

  it.each([
    [200, 128],
    [-3, 0],
    [127.5, 128],
    [63.49, 63],
    ['12', 64],
    [null, 64],
  ])('sensitivity %j loads as %j', (value, expected) => {
    expect(loaded(file({ config: { sensitivity: value } })).config.sensitivity).toBe(expected);
  });

  it('other settings: buzzer clamped, a non-finite time-out takes its default, fractions kept', () => {
    const config = loaded('{"schemaVersion": 1, "markers": [], "config": {"buzzer": 100.5, "dutTimeoutS": 1e400, "detectAutoSkipMs": 0.25, "capacitive": true}}').config;
    expect(config).toEqual({ sensitivity: 64, buzzer: 100, capacitive: true, dutTimeoutS: 30, detectAutoSkipMs: 0.25 });
  });

  it('pin pairs of contacts are stored lower first, static pairs as they are', () => {
    const project = loaded(
      file({
        markers: [{ ...okMarker, contact: mech(9, 4) }],
        reference: { static: [{ pin_a: 9, pin_b: 4, state_a: 'LED_A', state_b: 'LED_C', vdrop_ab: '95' }, { pin_a: 3, pin_b: 3, state_a: '', state_b: '' }] },
      }),
    );
    expect(project.markers[0]!.contact).toEqual(mech(4, 9));
    expect(project.reference.static).toEqual([
      { pin_a: 9, pin_b: 4, state_a: 'LED_A', state_b: 'LED_C', vdrop_ab: 0, vdrop_ba: 0 },
      { pin_a: 3, pin_b: 3, state_a: '', state_b: '', vdrop_ab: 0, vdrop_ba: 0 },
    ]);
  });

  it('a reference that is not an object, or a static that is not an array, gives no pairs', () => {
    expect(loaded(file({ reference: [1] })).reference.static).toEqual([]);
    expect(loaded(file({ reference: { static: { pin_a: 'x' } } })).reference.static).toEqual([]);
  });
});

describe('reference', () => {
  it('lists contacts by their kind, in marker order', () => {
    const p = project(
      [
        marker('a', 'button', 'B1', mech(6, 2)),
        marker('b', 'led', 'L1', led(0, 1)),
        marker('c', 'button', 'B2'),
        marker('d', 'button', 'T1', touch(5)),
        marker('e', 'led', 'odd', mech(3, 4)),
      ],
      { reference: { static: [{ pin_a: 6, pin_b: 2, state_a: 'SHORT', state_b: 'SHORT', vdrop_ab: 0, vdrop_ba: 0 }] } },
    );
    const reference = deriveReference(p);
    expect(reference.staticKeys).toEqual(new Set(['2-6']));
    expect(reference.mech).toEqual([
      { markerId: 'a', name: 'B1', pin_a: 6, pin_b: 2 },
      { markerId: 'e', name: 'odd', pin_a: 3, pin_b: 4 },
    ]);
    expect(reference.touch).toEqual([{ markerId: 'd', name: 'T1', pin: 5 }]);
    expect(reference.leds).toEqual([{ markerId: 'b', name: 'L1', pin_a: 0, pin_b: 1 }]);
  });
});

describe('helpers', () => {
  it.each([
    [touch(0), 'pin 1'],
    [mech(6, 2), '7-3'],
    [led(0, 24), '1-25'],
    [null, '—'],
  ])('contactLabel(%j) is %j', (contact, label) => {
    expect(contactLabel(contact)).toBe(label);
  });

  it.each([
    [['B1', 'B3'], 'button', 'B2'],
    [['L1'], 'button', 'B1'],
    [['L1'], 'led', 'L2'],
    [['B1', 'B2', 'b3'], 'button', 'B3'],
    [[], 'led', 'L1'],
  ] as const)('with %j the next %s is %s', (names, kind, expected) => {
    const markers = names.map((name, i) => marker(String(i), name.startsWith('L') ? 'button' : 'led', name));
    expect(nextMarkerName(markers, kind)).toBe(expected);
  });

  it('marker ids are UUIDs, or time and randomness without them', () => {
    expect(newMarkerId()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    vi.stubGlobal('crypto', {});
    vi.spyOn(Date, 'now').mockReturnValue(1_700_000_000_000);
    const id = newMarkerId();
    vi.unstubAllGlobals();
    expect(id).toMatch(/^mloyw3v28[0-9a-z]{0,6}$/);
  });

  it.each([
    ['Keypad A/B', 'Keypad_A_B.json'],
    ['  Keypad A/B  ', 'Keypad_A_B.json'],
    ['Clavier é', 'Clavier_.json'],
    ['   ', 'keypad.json'],
    ['../etc/passwd', '.._etc_passwd.json'],
  ])('the name %j is proposed as %j', (name, fileName) => {
    expect(projectFileName(name)).toBe(fileName);
  });
});

describe('projectWarnings', () => {
  it('a new project has no picture and no keys', () => {
    expect(projectWarnings(createProject(NOW))).toEqual(['No membrane image loaded.', 'No button markers placed.']);
  });

  it('every warning, in order', () => {
    const p = project(
      [
        marker('a', 'button', 'B1', mech(2, 6)),
        marker('b', 'button', 'B1', mech(6, 2)),
        marker('c', 'led', 'L1', led(2, 6)),
        marker('d', 'button', 'T1', touch(4)),
        marker('e', 'led', 'L2'),
        marker('f', 'button', 'B3'),
        marker('g', 'button', 'T2', touch(4)),
        marker('h', 'led', 'L2'),
      ],
      { image: null },
    );
    expect(projectWarnings(p)).toEqual([
      'No membrane image loaded.',
      '3 marker(s) not mapped to a contact: L2, B3, L2.',
      'Duplicate marker names: B1, L2.',
      'Markers share the same contact: B1, B1.',
      'Markers share the same contact: T1, T2.',
      'Capacitive mode is off but 2 button(s) have touch contacts (they will not be tested).',
      'LED markers exist but no static reference has been scanned.',
    ]);
    expect(projectWarnings({ ...p, config: { ...p.config, capacitive: true } })).toContain(
      'Capacitive mode is on but 2 button(s) have mechanical contacts (they will not be tested).',
    );
  });

  it('a key and an LED on the same pins do not share a contact', () => {
    const p = project([marker('a', 'button', 'B1', mech(2, 6)), marker('b', 'led', 'L1', led(2, 6))], {
      reference: { static: [{ pin_a: 2, pin_b: 6, state_a: 'LED_A', state_b: 'LED_C', vdrop_ab: 1, vdrop_ba: 0 }] },
    });
    expect(projectWarnings(p)).toEqual([]);
  });
});
