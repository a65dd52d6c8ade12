import { describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../test/fakeShell';
import { cspViolationText, installCspLogger } from './cspLogger';

describe('policy-violation logger', () => {
  it.each([
    [{ violatedDirective: 'script-src', blockedURI: 'https://evil.example/x.js', sourceFile: 'kx40b://app/index.html', lineNumber: 3 },
      'CSP violation: script-src blocked https://evil.example/x.js (kx40b://app/index.html:3)'],
    [{ violatedDirective: 'script-src-elem', blockedURI: '', sourceFile: '', lineNumber: 0 },
      'CSP violation: script-src-elem blocked inline (unknown:0)'],
  ])('%j', (event, text) => {
    expect(cspViolationText(event)).toBe(text);
  });

  it('writes each violation to the console and to the program log once, even when installed twice', async () => {
    const shell = installFakeShell();
    const console = vi.spyOn(globalThis.console, 'error').mockImplementation(() => {});
    installCspLogger();
    installCspLogger();
    const event = Object.assign(new Event('securitypolicyviolation'), {
      violatedDirective: 'img-src',
      blockedURI: 'http://127.0.0.1/p.png',
      sourceFile: 'kx40b://app/assets/index.js',
      lineNumber: 12,
    });
    document.dispatchEvent(event);
    const text = 'CSP violation: img-src blocked http://127.0.0.1/p.png (kx40b://app/assets/index.js:12)';
    expect(console).toHaveBeenCalledWith(text);
    expect(shell.bridge.log.write).toHaveBeenCalledTimes(1);
    expect(shell.bridge.log.write).toHaveBeenCalledWith('error', text);
    // A refused log write is dropped without an unhandled rejection.
    vi.mocked(shell.bridge.log.write).mockRejectedValueOnce('log closed');
    document.dispatchEvent(event);
    await Promise.resolve();
    expect(shell.bridge.log.write).toHaveBeenCalledTimes(2);
  });
});
