import { describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../test/fakeShell';

// isDesktopShell is read when the shell module loads: each case loads the modules afresh.
async function load() {
  vi.resetModules();
  return import('./askPolicyEarly');
}

const policyCalls = (invoke: { mock: { calls: unknown[][] } }) =>
  invoke.mock.calls.filter(([command]) => command === 'update_check_policy').length;

describe('the update policy asked early', () => {
  it('is asked once at start, handed out once, and asked anew after that', async () => {
    const { invoke } = installFakeShell({ commands: { update_check_policy: { ok: 'boot' } } });
    const { askUpdatePolicyEarly, takeUpdatePolicy } = await load();
    askUpdatePolicyEarly();
    askUpdatePolicyEarly();
    expect(policyCalls(invoke)).toBe(1);
    await expect(takeUpdatePolicy()).resolves.toBe('boot');
    expect(policyCalls(invoke)).toBe(1);
    await expect(takeUpdatePolicy()).resolves.toBe('boot');
    expect(policyCalls(invoke)).toBe(2);
  });

  it('a failure waits for whoever takes the answer', async () => {
    const { invoke } = installFakeShell({ commands: { update_check_policy: { err: 'unknown command' } } });
    const { askUpdatePolicyEarly, takeUpdatePolicy } = await load();
    askUpdatePolicyEarly();
    await Promise.resolve();
    await expect(takeUpdatePolicy()).rejects.toBe('unknown command');
    expect(policyCalls(invoke)).toBe(1);
  });

  it('is not asked early in a browser', async () => {
    const { askUpdatePolicyEarly } = await load();
    const { invoke } = installFakeShell();
    askUpdatePolicyEarly();
    expect(policyCalls(invoke)).toBe(0);
  });
});
