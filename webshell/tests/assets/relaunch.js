// Relaunches or exits, as the probe program says; a relaunch that fails is reported.
const shell = window.__SHELL__;
const { relaunch, code } = await shell.invoke('plan');
if (relaunch) {
  try {
    await shell.process.relaunch();
  } catch (error) {
    await shell.invoke('relaunch_failed', { message: String(error) });
    await shell.process.exit(7);
  }
} else {
  await shell.process.exit(code);
}
