// Relaunches or exits, as the probe program says.
const shell = window.__SHELL__;
const { relaunch, code } = await shell.invoke('plan');
if (relaunch) await shell.process.relaunch();
else await shell.process.exit(code);
