// Opens each kind of dialog once; the test answers them and checks what was shown.
const shell = window.__SHELL__;
const { dir } = await shell.invoke('paths');
const filters = [{ name: 'Project', extensions: ['json'] }, { name: 'All files', extensions: ['*'] }];
const r = {};
r.message = await shell.dialog.message('Saved', { title: 'Note', kind: 'warning' });
r.ask_ok = await shell.dialog.ask('Quit now?', { okLabel: 'Quit', cancelLabel: 'Stay' });
r.ask_cancel = await shell.dialog.ask('Really?');
r.open = await shell.dialog.open({ title: 'Open project', defaultPath: dir, filters });
r.save_cancel = await shell.dialog.save({ title: 'Save results', defaultPath: dir + '/results.csv', filters });
await shell.invoke('dialogs', r);
await shell.window.close();
