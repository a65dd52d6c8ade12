import { describe, expect, it } from 'vitest';
import { commandApi } from '../api/commands';
import { dialog, invoke } from '../shell/shell';
import { installScriptedShell } from './fakeShell';

// The scripted shell stands in for the backend's file commands in unit and browser tests, so it
// must answer as they do.
describe('scripted shell: file commands', () => {
  const setup = () =>
    installScriptedShell({
      files: {
        '/data/a.txt': 'héllo',
        '/data/bom.txt': '\ufeffline\r\n',
        '/data/latin1.txt': { base64: '/w==' },
        '/data/pic.PNG': { base64: 'AAAA' },
      },
      dirs: ['/empty'],
    });

  it.each([
    ['read_text_file', { path: '/data/a.txt' }, { ok: 'héllo' }],
    ['read_text_file', { path: '/data/bom.txt' }, { ok: '\ufeffline\r\n' }],
    ['read_text_file', { path: '/data/latin1.txt' }, { err: 'stream did not contain valid UTF-8' }],
    ['read_text_file', { path: '/data/none.txt' }, { err: 'No such file or directory (os error 2)' }],
    ['read_text_file', { path: '/data' }, { err: 'Is a directory (os error 21)' }],
    ['read_text_file', { path: '/data/a.txt/x' }, { err: 'Not a directory (os error 20)' }],
    ['read_text_file', { path: '/data/a\0.txt' }, { err: 'file name contained an unexpected NUL byte' }],
    ['read_text_file', {}, { err: 'invalid args `path` for command `read_text_file`: command read_text_file missing required key path' }],
    ['read_text_file', { path: 7 }, { err: 'invalid args `path` for command `read_text_file`: invalid type: integer `7`, expected a string' }],
    ['save_text_file', { path: '/x/y.json', contents: '' }, { err: 'No such file or directory (os error 2)' }],
    ['save_text_file', { path: '/empty', contents: '' }, { err: 'Is a directory (os error 21)' }],
    ['save_text_file', { path: '/data/k.json', contents: null }, { err: 'invalid args `contents` for command `save_text_file`: invalid type: null, expected a string' }],
    ['append_text_file', { path: '/nowhere/s.csv', contents: 'a' }, { err: 'No such file or directory (os error 2)' }],
    ['read_file_base64', { path: '/data/pic.PNG' }, { ok: { data_url: 'data:image/png;base64,AAAA', mime: 'image/png', size: 3 } }],
    ['read_file_base64', { path: '/data/latin1.txt' }, { ok: { data_url: 'data:application/octet-stream;base64,/w==', mime: 'application/octet-stream', size: 1 } }],
  ])('%s %j', async (command, args, outcome) => {
    setup();
    const call = invoke(command, args);
    if ('ok' in outcome) await expect(call).resolves.toEqual(outcome.ok);
    else await expect(call).rejects.toBe(outcome.err);
  });

  it('save replaces, append adds after, both create the file', async () => {
    const shell = setup();
    await commandApi.saveTextFile('/empty/k.json', 'first');
    await commandApi.saveTextFile('/empty/k.json', '');
    await commandApi.appendTextFile('/empty/s.csv', 'a;b\r\n');
    await commandApi.appendTextFile('/empty/s.csv', 'c;d\r\n');
    expect(shell.readText('/empty/k.json')).toBe('');
    expect(shell.readText('/empty/s.csv')).toBe('a;b\r\nc;d\r\n');
    expect(shell.paths()).toContain('/empty/s.csv');
  });
});

describe('scripted shell: dialogs and holds', () => {
  it('answers dialogs from queues, cancelling when empty, and records every call', async () => {
    const shell = installScriptedShell({ dialogs: { open: ['/a.json'], ask: [true] } });
    shell.answerDialog('save', '/b.json');
    await expect(dialog.open({ title: 'Open project' })).resolves.toBe('/a.json');
    await expect(dialog.open()).resolves.toBeNull();
    await expect(dialog.save({ defaultPath: 'k.json' })).resolves.toBe('/b.json');
    await expect(dialog.ask('Discard?', { kind: 'warning' })).resolves.toBe(true);
    await expect(dialog.ask('Again?')).resolves.toBe(false);
    expect(shell.dialogCalls).toEqual([
      { kind: 'open', options: { title: 'Open project' } },
      { kind: 'open', options: undefined },
      { kind: 'save', options: { defaultPath: 'k.json' } },
      { kind: 'ask', text: 'Discard?', options: { kind: 'warning' } },
      { kind: 'ask', text: 'Again?', options: undefined },
    ]);
  });

  it('a held file command does its work when released, with the arguments of its call', async () => {
    const shell = installScriptedShell({ dirs: ['/d'], commands: { save_text_file: { hold: true } } });
    let done = false;
    const saving = commandApi.saveTextFile('/d/k.json', 'text').then(() => {
      done = true;
    });
    await Promise.resolve();
    await Promise.resolve();
    expect(done).toBe(false);
    expect(shell.readText('/d/k.json')).toBeNull();
    shell.release('save_text_file', { files: true });
    await saving;
    expect(shell.readText('/d/k.json')).toBe('text');
  });
});
