import { describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../test/fakeShell';

const URL = 'https://www.norvelix.com/contact';

// isDesktopShell is read when the module loads: each case loads it afresh.
async function load() {
  vi.resetModules();
  return (await import('./openExternal')).openExternal;
}

describe('openExternal', () => {
  it('inside the shell: the desktop handler, not a tab; a refusal shows nothing', async () => {
    const { bridge } = installFakeShell();
    const tab = vi.spyOn(window, 'open').mockReturnValue(null);
    const openExternal = await load();
    vi.mocked(bridge.opener.openUrl).mockRejectedValueOnce('permission denied: opener');
    openExternal(URL);
    await Promise.resolve();
    expect(bridge.opener.openUrl).toHaveBeenCalledWith(URL);
    expect(tab).not.toHaveBeenCalled();
  });

  it('in a browser: a new tab without a handle back to the page', async () => {
    const tab = vi.spyOn(window, 'open').mockReturnValue(null);
    const openExternal = await load();
    openExternal(URL);
    expect(tab).toHaveBeenCalledWith(URL, '_blank', 'noopener');
  });
});
