import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';

afterEach(() => {
  cleanup();
  delete (window as { __SHELL__?: unknown }).__SHELL__;
  delete (window as { __fakeShell?: unknown }).__fakeShell;
});
