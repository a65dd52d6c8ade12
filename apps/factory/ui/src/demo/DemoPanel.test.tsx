import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useProject } from '../project/ProjectProvider';
import { createProject } from '../project/document';
import type { ProjectActions } from '../project/types';
import { renderWithProviders } from '../test/providers';
import { DemoKeypadPanel } from './DemoPanel';
import { DemoDevice } from './DemoDevice';
import { defaultDemoKeypad } from './keypad';
import { sampleProject } from './sampleProject';

let project: ProjectActions;
function ProjectHandle() {
  project = useProject().actions;
  return null;
}

function renderPanel() {
  const device = new DemoDevice();
  const rendered = renderWithProviders(
    <>
      <ProjectHandle />
      <DemoKeypadPanel device={device} />
    </>,
    { isDesktop: false },
  );
  const keyLabels = () =>
    within(rendered.container.querySelector('[data-tour="demo-keys"]') as HTMLElement)
      .getAllByRole('button')
      .map((b) => b.textContent);
  return { device, keyLabels, ...rendered };
}

const button = (name: string) => screen.getByRole('button', { name });
const filled = (el: HTMLElement) => el.classList.contains('MuiButton-contained');

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('DemoKeypadPanel', () => {
  it('shows the keypad, its tour targets and drives the simulation', async () => {
    const { device, container, keyLabels } = renderPanel();
    expect(screen.getByText('Demo keypad')).toBeTruthy();
    expect(screen.getByText('DEMO').closest('.MuiChip-colorWarning')).toBeTruthy();
    expect(keyLabels()).toEqual(defaultDemoKeypad.keys.map((k) => k.label));
    expect(container.querySelector('[data-tour="demo-insert"]')).toBe(button('Insert keypad'));
    const faults = container.querySelector('[data-tour="demo-faults"]') as HTMLElement;
    expect(within(faults).getAllByRole('switch').map((s) => s.closest('label')?.textContent)).toEqual([
      'LED missing',
      'Extra short',
      'Stuck key',
    ]);
    expect(screen.getByText('—')).toBeTruthy();

    // Not inserted: Insert filled, Remove and every key disabled.
    expect([filled(button('Insert keypad')), button('Remove').hasAttribute('disabled')]).toEqual([true, true]);
    expect((screen.getByRole('button', { name: '1' }) as HTMLButtonElement).disabled).toBe(true);

    fireEvent.click(button('Insert keypad'));
    expect(device.inserted).toBe(true);
    expect([filled(button('Insert keypad')), button('Insert keypad').hasAttribute('disabled')]).toEqual([false, true]);
    expect(filled(button('Remove'))).toBe(true);
    expect(button('Press an unknown key').hasAttribute('disabled')).toBe(true);

    // A key scan: the heading says so, a tap shows the key held for 150 ms.
    await act(async () => {
      const connecting = device.connect();
      await vi.advanceTimersByTimeAsync(200);
      await connecting;
      await device.mesButtonMech();
    });
    expect(screen.getByRole('heading', { name: 'Keys · scanning (mech)' })).toBeTruthy();
    expect(button('Press an unknown key').hasAttribute('disabled')).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: '5' }));
    expect(filled(screen.getByRole('button', { name: '5' }))).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(150));
    expect(filled(screen.getByRole('button', { name: '5' }))).toBe(false);

    // Its contact as the tooltip, 1-based, column pin first.
    fireEvent.mouseOver(screen.getByRole('button', { name: '1' }));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.getByRole('tooltip').textContent).toBe('7-3');

    fireEvent.click(within(faults).getByRole('switch', { name: 'LED missing' }));
    expect(device.hasFault('ledMissing')).toBe(true);
    await act(async () => {
      await device.buzErr();
    });
    expect(screen.getByText('Beep: ERROR')).toBeTruthy();
    await act(async () => {
      await device.buzOk();
    });
    expect(screen.getByText('Beep: OK')).toBeTruthy();
  });

  it('rewires the keypad when a project is loaded and on Sync, not on an edit', () => {
    const { device, keyLabels } = renderPanel();
    act(() => project.loadProject(sampleProject()));
    expect(keyLabels()).toEqual(defaultDemoKeypad.keys.map((k) => `K${k.label}`));
    act(() => project.updateMarker('key-1', { name: 'Enter' }));
    expect(keyLabels()[0]).toBe('K1');
    fireEvent.click(button('Sync'));
    expect(keyLabels()[0]).toBe('Enter');
    expect(device.dut.static).toEqual(defaultDemoKeypad.static);
  });

  it.each([
    ['LEDs only and no static reference: the default keys', [], defaultDemoKeypad.keys.map((k) => k.label)],
    ['a static reference without mapped keys: no keys', defaultDemoKeypad.static, null],
  ])('%s', (_, pairs, labels) => {
    const { keyLabels } = renderPanel();
    const leds = sampleProject().markers.filter((m) => m.kind === 'led');
    act(() => project.loadProject({ ...createProject(), markers: leds, reference: { static: pairs } }));
    if (labels) expect(keyLabels()).toEqual(labels);
    else expect(screen.getByText('No keys: the project has no mapped keys yet.')).toBeTruthy();
  });

  it.each([
    ['its first key, for a keypad with keys', false, '1'],
    ['"Remove", for a keypad without keys', true, 'Remove'],
  ])('moves the keyboard on after Insert keypad to %s, and back to Insert keypad after Remove', (_, keyless, next) => {
    renderPanel();
    if (keyless) {
      const leds = sampleProject().markers.filter((m) => m.kind === 'led');
      act(() => project.loadProject({ ...createProject(), markers: leds, reference: { static: defaultDemoKeypad.static } }));
    }
    const focused = () => document.activeElement as HTMLButtonElement;
    button('Insert keypad').focus();
    fireEvent.click(button('Insert keypad'));
    expect(focused()).toBe(button(next));
    expect(focused().disabled).toBe(false);
    fireEvent.click(button('Remove'));
    expect(focused()).toBe(button('Insert keypad'));
    expect(focused().disabled).toBe(false);
  });

  it('leaves the focus where it is when the keypad is inserted from elsewhere', () => {
    const { device } = renderPanel();
    button('Sync').focus();
    act(() => device.insert());
    expect(document.activeElement).toBe(button('Sync'));
  });
});
