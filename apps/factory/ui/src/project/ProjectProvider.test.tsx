import { act, render, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { ShellSetup } from '../test/fakeShell';
import { renderWithProviders } from '../test/providers';
import newProjectFile from './__fixtures__/new-project.json?raw';
import { createProject, serializeProject } from './document';
import { useProject, useProjectStore, type ProjectStoreValue } from './ProjectProvider';
import type { ProjectContextValue } from './types';
import { useNotification } from '../notify/NotificationsContext';

const T0 = Date.parse('2025-03-04T07:15:00.000Z');
const FILTERS = [{ name: 'KX40B Factory project', extensions: ['json'] }];
const DIR = '/home/op/projects';

function setup(shell: ShellSetup = {}, isDesktop = true) {
  const clock = { t: T0 };
  const seen: { value: ProjectContextValue | null; store: ProjectStoreValue | null; notice: string | null } = {
    value: null,
    store: null,
    notice: null,
  };
  function Probe() {
    seen.value = useProject();
    seen.store = useProjectStore();
    const note = useNotification();
    seen.notice = note ? `${note.severity}: ${note.message}` : null;
    return null;
  }
  const rendered = renderWithProviders(<Probe />, {
    isDesktop,
    shell: { dirs: [DIR], ...shell },
    options: { project: { now: () => new Date(clock.t) } },
  });
  return {
    ...rendered,
    clock,
    get state() {
      return seen.value!.state;
    },
    get actions() {
      return seen.value!.actions;
    },
    get notice() {
      return seen.notice;
    },
    get value() {
      return seen.value!;
    },
    get store() {
      return seen.store!;
    },
  };
}

type Harness = ReturnType<typeof setup>;

async function run<T>(call: () => Promise<T>): Promise<T> {
  let result!: T;
  await act(async () => {
    result = await call();
  });
  return result;
}

function named(h: Harness, name: string) {
  act(() => h.actions.setMeta({ name }));
}

describe('useProject', () => {
  it('fails outside a ProjectProvider', () => {
    function Probe() {
      useProject();
      return null;
    }
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow('useProject must be used within a ProjectProvider');
  });

  it('starts with a new, unsaved project and keeps its actions and reference stable', () => {
    const h = setup();
    expect(h.state).toEqual({ project: createProject(new Date(T0)), filePath: null, dirty: false, loadId: 0 });
    expect(document.title).toBe('Untitled — KX40B Factory');
    const { actions, reference } = h.value;
    act(() => h.actions.loadProject(createProject(new Date(T0))));
    expect(h.actions).toBe(actions);
    expect(h.value.reference).not.toBe(reference);
  });

  it('a component that only acts does not re-render with the project', () => {
    let renders = 0;
    let store: ReturnType<typeof useProjectStore> | null = null;
    function Actor() {
      store = useProjectStore();
      renders += 1;
      return null;
    }
    renderWithProviders(<Actor />);
    const before = renders;
    act(() => store!.actions.setMeta({ name: 'K' }));
    act(() => store!.actions.addMarker('button', 0.1, 0.1));
    expect(renders).toBe(before);
    expect(store!.getState()).toMatchObject({ dirty: true, project: { meta: { name: 'K' } } });
  });
});

describe('edits', () => {
  it('every edit action marks the project and stamps updatedAt, even when nothing changes', () => {
    const h = setup();
    let id = '';
    act(() => {
      id = h.actions.addMarker('button', 0.5, 0.5);
    });
    const edits: [string, () => void][] = [
      ['setMeta', () => h.actions.setMeta({ name: h.state.project.meta.name })],
      ['setConfig', () => h.actions.setConfig({ buzzer: 100 })],
      ['setImage', () => h.actions.setImage(null)],
      ['addMarker', () => h.actions.addMarker('led', 0, 0)],
      ['updateMarker (same name)', () => h.actions.updateMarker(id, { name: 'B1' })],
      ['moveMarker (same place)', () => h.actions.moveMarker(id, 0.5, 0.5)],
      ['assignContact (same contact)', () => h.actions.assignContact(id, null)],
      ['setStatic', () => h.actions.setStatic([])],
      ['removeMarker (unknown id)', () => h.actions.removeMarker('nope')],
    ];
    for (const [name, edit] of edits) {
      act(() => h.actions.loadProject(h.state.project, '/x.json'));
      h.clock.t += 1000;
      act(edit);
      expect.soft(h.state.dirty, name).toBe(true);
      expect.soft(h.state.project.meta.updatedAt, name).toBe(new Date(h.clock.t).toISOString());
    }
    expect(h.state.project.meta.createdAt).toBe(new Date(T0).toISOString());
  });

  it('edits bound to a load land only while that project is open', () => {
    const h = setup();
    let id = '';
    act(() => {
      id = h.actions.addMarker('button', 0.5, 0.5);
    });
    act(() => h.actions.loadProject(h.state.project, '/a.json'));
    const first = h.state.loadId;
    const edits = h.store.editsOf(first);
    const contact = { kind: 'mech', pin_a: 2, pin_b: 6 } as const;
    let landed: boolean[] = [];
    act(() => {
      landed = [edits.assignContact(id, contact), edits.setStatic([])];
    });
    expect(landed).toEqual([true, true]);
    expect(h.state.project.markers[0]!.contact).toEqual(contact);
    expect(h.state.dirty).toBe(true);

    const other = { ...createProject(new Date(T0)), markers: [{ ...h.state.project.markers[0]!, contact: null }] };
    act(() => h.actions.loadProject(other, '/b.json'));
    act(() => {
      landed = [edits.assignContact(id, contact), edits.setStatic([])];
    });
    expect(landed).toEqual([false, false]);
    expect(h.state).toMatchObject({ project: other, dirty: false });
  });

  it('markers: names, clamped positions, contacts, removal; the title follows name and mark', () => {
    const h = setup();
    let ids: string[] = [];
    act(() => {
      ids = [h.actions.addMarker('button', 1.4, -2), h.actions.addMarker('button', 0.2, 0.3), h.actions.addMarker('led', 0.5, 0.5)];
    });
    expect(h.state.project.markers.map((m) => [m.name, m.x, m.y, m.contact])).toEqual([
      ['B1', 1, 0, null],
      ['B2', 0.2, 0.3, null],
      ['L1', 0.5, 0.5, null],
    ]);
    act(() => {
      h.actions.updateMarker(ids[0]!, { name: 'L2', id: 'other' } as never);
      h.actions.assignContact(ids[1]!, { kind: 'mech', pin_a: 6, pin_b: 2 });
      h.actions.moveMarker(ids[2]!, -1, 2);
      h.actions.moveMarker(ids[2]!, Number.NaN, 0.5);
      h.actions.removeMarker(ids[0]!);
    });
    expect(h.state.project.markers).toEqual([
      { id: ids[1], kind: 'button', name: 'B2', x: 0.2, y: 0.3, contact: { kind: 'mech', pin_a: 6, pin_b: 2 } },
      { id: ids[2], kind: 'led', name: 'L1', x: 0, y: 1, contact: null },
    ]);
    expect(h.value.reference.mech).toEqual([{ markerId: ids[1], name: 'B2', pin_a: 6, pin_b: 2 }]);
    expect(() => h.actions.addMarker('button', Infinity, 0)).toThrow('marker position is not a finite number');

    named(h, '  Keypad A  ');
    expect(document.title).toBe('• Keypad A — KX40B Factory');
    act(() => h.actions.newProject());
    expect(document.title).toBe('Untitled — KX40B Factory');
    expect(h.state.loadId).toBe(1);
  });
});

describe('save', () => {
  it('a new project saved at once: proposed name, exact file, saved state; save-as then proposes the path', async () => {
    const h = setup({ dialogs: { save: [`${DIR}/keypad.json`] } });
    await expect(run(() => h.actions.save())).resolves.toBe(true);
    expect(h.shell!.dialogCalls).toEqual([
      { kind: 'save', options: { title: 'Save project', defaultPath: 'keypad.json', filters: FILTERS } },
    ]);
    expect(h.shell!.readText(`${DIR}/keypad.json`)).toBe(newProjectFile);
    expect(h.state).toMatchObject({ filePath: `${DIR}/keypad.json`, dirty: false, loadId: 0 });
    expect(h.notice).toBe(`success: Project saved to ${DIR}/keypad.json`);

    // With a path, save writes at once; save-as proposes the path.
    named(h, 'Keypad A/B');
    await expect(run(() => h.actions.save())).resolves.toBe(true);
    expect(h.shell!.dialogCalls).toHaveLength(1);
    expect(h.shell!.readText(`${DIR}/keypad.json`)).toContain('"name": "Keypad A/B"');
    await expect(run(() => h.actions.saveAs())).resolves.toBe(false);
    expect(h.shell!.dialogCalls[1]!.options).toMatchObject({ defaultPath: `${DIR}/keypad.json` });
  });

  it('proposes the cleaned project name; a cancelled dialog changes nothing', async () => {
    const h = setup();
    named(h, ' Keypad A/B ');
    await expect(run(() => h.actions.saveAs())).resolves.toBe(false);
    expect(h.shell!.dialogCalls[0]!.options).toMatchObject({ defaultPath: 'Keypad_A_B.json' });
    expect(h.state).toMatchObject({ filePath: null, dirty: true });
    expect(h.shell!.paths()).toEqual([]);
    expect(h.notice).toBeNull();
  });

  it('a failed write keeps the project unsaved and names the error', async () => {
    const h = setup({ dialogs: { save: ['/missing/dir/k.json'] } });
    named(h, 'K');
    await expect(run(() => h.actions.save())).resolves.toBe(false);
    expect(h.notice).toBe('error: Save failed: No such file or directory (os error 2)');
    expect(h.state).toMatchObject({ filePath: null, dirty: true });
  });

  it('a project holding a number that is not finite is not written', async () => {
    const h = setup({ dialogs: { save: [`${DIR}/k.json`] } });
    act(() => h.actions.setConfig({ dutTimeoutS: Number.NaN }));
    await expect(run(() => h.actions.save())).resolves.toBe(false);
    expect(h.notice).toBe('error: Save failed: config.dutTimeoutS is not a finite number');
    expect(h.shell!.calls.filter(([c]) => c === 'save_text_file')).toEqual([]);
    expect(h.state.dirty).toBe(true);
  });

  it('an edit made while a save runs stays unsaved; the file holds the project as the save began', async () => {
    const h = setup({ files: { [`${DIR}/k.json`]: '' }, commands: { save_text_file: [{ hold: true }, { files: true }] } });
    act(() => h.actions.loadProject(createProject(new Date(T0)), `${DIR}/k.json`));
    named(h, 'before');
    let saving!: Promise<boolean>;
    act(() => {
      saving = h.actions.save();
    });
    await waitFor(() => expect(h.shell!.calls.map(([c]) => c)).toContain('save_text_file'));
    named(h, 'after');
    h.shell!.release('save_text_file', { files: true });
    await expect(run(() => saving)).resolves.toBe(true);
    expect(h.shell!.readText(`${DIR}/k.json`)).toContain('"name": "before"');
    expect(h.state).toMatchObject({ filePath: `${DIR}/k.json`, dirty: true });
    expect(h.state.project.meta.name).toBe('after');

    // The next save writes the edit and clears the mark.
    await expect(run(() => h.actions.save())).resolves.toBe(true);
    expect(h.shell!.readText(`${DIR}/k.json`)).toContain('"name": "after"');
    expect(h.state.dirty).toBe(false);
  });

  it('saves run one at a time, each writing the project as it is when it starts', async () => {
    const h = setup({ commands: { save_text_file: [{ hold: true }, { files: true }] } });
    act(() => h.actions.loadProject(createProject(new Date(T0)), `${DIR}/k.json`));
    named(h, 'one');
    let first!: Promise<boolean>;
    let second!: Promise<boolean>;
    act(() => {
      first = h.actions.save();
    });
    await waitFor(() => expect(h.shell!.calls).toHaveLength(1));
    named(h, 'two');
    act(() => {
      second = h.actions.save();
    });
    await act(async () => {});
    expect(h.shell!.calls).toHaveLength(1);
    h.shell!.release('save_text_file', { files: true });
    await expect(run(() => Promise.all([first, second]))).resolves.toEqual([true, true]);
    expect(h.shell!.calls.map(([, args]) => (args as { contents: string }).contents.match(/"name": "(\w+)"/)![1])).toEqual([
      'one',
      'two',
    ]);
    expect(h.state.dirty).toBe(false);
  });

  it('a project opened while a save runs keeps its own path and state', async () => {
    const opened = serializeProject({ ...createProject(new Date(T0)), meta: { ...createProject(new Date(T0)).meta, name: 'Opened' } });
    const h = setup({
      files: { [`${DIR}/other.json`]: opened },
      dialogs: { save: [`${DIR}/first.json`], open: [`${DIR}/other.json`] },
      commands: { save_text_file: { hold: true } },
    });
    named(h, 'First');
    let saving!: Promise<boolean>;
    act(() => {
      saving = h.actions.save();
    });
    await waitFor(() => expect(h.shell!.calls.map(([c]) => c)).toContain('save_text_file'));
    await run(() => h.actions.open());
    expect(h.state).toMatchObject({ filePath: `${DIR}/other.json`, dirty: false, loadId: 1 });
    h.shell!.release('save_text_file', { files: true });
    await expect(run(() => saving)).resolves.toBe(true);
    expect(h.shell!.readText(`${DIR}/first.json`)).toContain('"name": "First"');
    expect(h.state).toMatchObject({ filePath: `${DIR}/other.json`, dirty: false, loadId: 1 });
    expect(h.state.project.meta.name).toBe('Opened');
  });
});

describe('the file a save of an earlier project chose', () => {
  const A = `${DIR}/a.json`;

  it.each([
    ['New project', (h: Harness) => h.actions.newProject()],
    ['a project loaded without a file', (h: Harness) => h.actions.loadProject(createProject(new Date(T0)))],
  ])('is not the file of the next one: after %s, Save asks where to write', async (_, replace) => {
    const h = setup({ dialogs: { save: [A] } });
    named(h, 'A');
    await expect(run(() => h.actions.save())).resolves.toBe(true);
    const fileA = h.shell!.readText(A);
    act(() => replace(h));
    named(h, 'B');
    // The dialog has no answer left: the operator cancels it.
    await expect(run(() => h.actions.save())).resolves.toBe(false);
    expect(h.shell!.dialogCalls).toEqual([
      { kind: 'save', options: expect.objectContaining({ defaultPath: 'A.json' }) },
      { kind: 'save', options: expect.objectContaining({ defaultPath: 'B.json' }) },
    ]);
    expect(h.shell!.readText(A)).toBe(fileA);
    expect(h.state).toMatchObject({ filePath: null, dirty: true });
  });
});

describe('a save queued behind another', () => {
  const B = `${DIR}/b.json`;
  const A = `${DIR}/a.json`;
  const fileB = serializeProject({ ...createProject(new Date(T0)), meta: { ...createProject(new Date(T0)).meta, name: 'B' } });

  it.each([
    ['its own file', true],
    ['the file its first save chose', false],
  ])('writes its own project to %s even when another was opened meanwhile', async (_, hasFile) => {
    const h = setup({
      files: { [B]: fileB },
      dialogs: { save: hasFile ? [] : [A], open: [B] },
      commands: { save_text_file: [{ hold: true }, { files: true }] },
    });
    if (hasFile) act(() => h.actions.loadProject(createProject(new Date(T0)), A));
    named(h, 'A1');
    let first!: Promise<boolean>;
    let second!: Promise<boolean>;
    act(() => {
      first = h.actions.save();
    });
    await waitFor(() => expect(h.shell!.calls.map(([c]) => c)).toContain('save_text_file'));
    named(h, 'A2');
    act(() => {
      second = h.actions.save();
    });
    // The operator opens B (answering "Discard" in the frame) while both saves are pending.
    await run(() => h.actions.open());
    const opened = h.state;
    expect(opened).toMatchObject({ filePath: B, dirty: false });
    h.shell!.release('save_text_file', { files: true });
    await expect(run(() => Promise.all([first, second]))).resolves.toEqual([true, true]);

    const writes = h.shell!.calls.filter(([c]) => c === 'save_text_file').map(([, args]) => args as { path: string; contents: string });
    expect(writes.map((w) => [w.path, JSON.parse(w.contents).meta.name])).toEqual([
      [A, 'A1'],
      [A, 'A2'],
    ]);
    expect(h.shell!.readText(B)).toBe(fileB);
    expect(h.notice).toBe(`success: Project saved to ${A}`);
    expect(h.shell!.dialogCalls.filter((d) => d.kind === 'save')).toHaveLength(hasFile ? 0 : 1);
    expect(h.state).toBe(opened);
  });
});

describe('open', () => {
  it('loads the chosen file with its path', async () => {
    const h = setup({ files: { [`${DIR}/k.json`]: newProjectFile.replace('"name": ""', '"name": "K"') }, dialogs: { open: [`${DIR}/k.json`] } });
    named(h, 'edited');
    await run(() => h.actions.open());
    expect(h.shell!.dialogCalls).toEqual([{ kind: 'open', options: { title: 'Open project', filters: FILTERS } }]);
    expect(h.state).toMatchObject({ filePath: `${DIR}/k.json`, dirty: false, loadId: 1 });
    expect(h.state.project.meta.name).toBe('K');
    expect(h.notice).toBe(`success: Opened ${DIR}/k.json`);
    expect(document.title).toBe('K — KX40B Factory');
  });

  it.each([
    ['a missing file', `${DIR}/gone.json`, 'No such file or directory (os error 2)'],
    ['a directory', DIR, 'Is a directory (os error 21)'],
    ['a file that is not UTF-8', `${DIR}/latin1.json`, 'stream did not contain valid UTF-8'],
    ['a file that is not a project', `${DIR}/list.json`, 'not a project object'],
    ['a project without markers', `${DIR}/bad.json`, 'markers must be an array'],
  ])('%s is refused and the open project stays', async (_case, path, message) => {
    const h = setup({
      files: {
        [`${DIR}/latin1.json`]: { base64: btoa('{"schemaVersion": 1, "meta": {"name": "Caf\xe9"}}') },
        [`${DIR}/list.json`]: '[]',
        [`${DIR}/bad.json`]: '{"schemaVersion": 1}',
      },
      dialogs: { open: [path] },
    });
    named(h, 'mine');
    const before = h.state;
    await run(() => h.actions.open());
    expect(h.notice).toBe(`error: Cannot open project: ${message}`);
    expect(h.state).toBe(before);
  });

  it('a cancelled dialog changes nothing', async () => {
    const h = setup();
    const before = h.state;
    await run(() => h.actions.open());
    expect(h.state).toBe(before);
    expect(h.shell!.calls).toEqual([]);
    expect(h.notice).toBeNull();
  });
});

describe('in a browser', () => {
  it('file actions are refused with a warning and nothing else happens', async () => {
    const h = setup({}, false);
    await run(() => h.actions.open());
    expect(h.notice).toBe('warning: Opening files is only available in the desktop app');
    await expect(run(() => h.actions.save())).resolves.toBe(false);
    expect(h.notice).toBe('warning: Saving files is only available in the desktop app');
    act(() => h.actions.loadProject(createProject(new Date(T0)), '/sample.json'));
    await expect(run(() => h.actions.saveAs())).resolves.toBe(false);
    await expect(run(() => h.actions.save())).resolves.toBe(false);
    expect(h.notice).toBe('warning: Saving files is only available in the desktop app');
    expect(h.state).toMatchObject({ filePath: '/sample.json', dirty: false });
  });
});
