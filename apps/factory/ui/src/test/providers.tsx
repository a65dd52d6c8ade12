import { render } from '@testing-library/react';
import type { ReactNode } from 'react';
import { Providers, type ProviderOptions } from '../Providers';
import { FakeBackend } from './fakeBackend';
import { installScriptedShell, type ShellSetup } from './fakeShell';

export interface ProvidersSetup {
  /** Runs as in the desktop shell (default) with the scripted shell installed, or as in a browser without one. */
  isDesktop?: boolean;
  shell?: ShellSetup;
  options?: ProviderOptions;
}

/** Renders `ui` inside the providers root with fake testers and, on the desktop, the scripted shell. */
export function renderWithProviders(ui: ReactNode, { isDesktop = true, shell = {}, options = {} }: ProvidersSetup = {}) {
  const control = isDesktop ? installScriptedShell(shell) : null;
  const real = new FakeBackend('real');
  const demo = new FakeBackend('demo');
  const device = { real, demo, isDesktop, installUdevRule: async () => null, ...options.device };
  const result = render(<Providers options={{ ...options, device }}>{ui}</Providers>);
  return { ...result, shell: control, real, demo };
}
