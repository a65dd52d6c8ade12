// Reports what an earlier run left in local storage, then leaves a value for the next run.
const shell = window.__SHELL__;
const before = localStorage.getItem('probe');
localStorage.setItem('probe', 'kept');
await shell.invoke('storage', { before });
await shell.window.close();
