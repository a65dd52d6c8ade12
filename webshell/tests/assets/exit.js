// Ends the program with a code of the test's choosing, or reports why it may not.
const shell = window.__SHELL__;
const { code } = await shell.invoke('exit_code');
try {
  await shell.process.exit(code);
} catch (error) {
  await shell.invoke('exit_refused', { error });
}
