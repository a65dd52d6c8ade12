import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';

afterEach(() => {
  cleanup();
  delete (window as { __SHELL__?: unknown }).__SHELL__;
});
