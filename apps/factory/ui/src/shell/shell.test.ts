import { describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../test/fakeShell';
import { appProcess, appWindow, dialog, listen, log, opener, ShellUnavailableError } from './shell';

describe('isDesktopShell', () => {
  it('is read once, when the module loads', async () => {
    vi.resetModules();
    const browser = await import('./shell');
    expect(browser.isDesktopShell).toBe(false);
    installFakeShell();
    expect(browser.isDesktopShell).toBe(false);
    vi.resetModules();
    const desktop = await import('./shell');
    expect(desktop.isDesktopShell).toBe(true);
  });
});

describe('platform wrappers', () => {
  it('pass their arguments to the shell and its answers back', async () => {
    const { bridge } = installFakeShell();
    vi.mocked(bridge.dialog.open).mockResolvedValueOnce('/home/op/keypad.kx40b.json');
    const filters = [{ name: 'Project', extensions: ['json'] }];
    await expect(dialog.open({ title: 'Open project', filters })).resolves.toBe('/home/op/keypad.kx40b.json');
    expect(bridge.dialog.open).toHaveBeenCalledWith({ title: 'Open project', filters });
    await dialog.ask('Discard?', { kind: 'warning', okLabel: 'Discard' });
    expect(bridge.dialog.ask).toHaveBeenCalledWith('Discard?', { kind: 'warning', okLabel: 'Discard' });
    await opener.openUrl('https://example.com/');
    expect(bridge.opener.openUrl).toHaveBeenCalledWith('https://example.com/');
    await log.write('error', 'CSP violation');
    expect(bridge.log.write).toHaveBeenCalledWith('error', 'CSP violation');
    await appProcess.exit(3);
    expect(bridge.process.exit).toHaveBeenCalledWith(3);
  });

  it('hand a refusal back unchanged', async () => {
    const { bridge } = installFakeShell();
    vi.mocked(bridge.window.close).mockRejectedValueOnce('permission denied: window close');
    await expect(appWindow.close()).rejects.toBe('permission denied: window close');
  });

  it('fail as a promise without the shell', async () => {
    await expect(listen('device-event', () => {})).rejects.toBeInstanceOf(ShellUnavailableError);
    await expect(dialog.save()).rejects.toThrow('the desktop shell is not available');
  });
});
