import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { queuedBackend } from '../api/queue';
import { DemoDevice } from '../demo/DemoDevice';
import { useDevice } from '../device/DeviceProvider';
import { useProject } from '../project/ProjectProvider';
import { useSession } from '../session/SessionProvider';
import { renderWithProviders } from '../test/providers';
import { SettingsTab } from './SettingsTab';
import { settingNumber } from './settingsValue';

let project: ReturnType<typeof useProject>;
let session: ReturnType<typeof useSession>;
let device: ReturnType<typeof useDevice>;

function Probe() {
  project = useProject();
  session = useSession();
  device = useDevice();
  return null;
}

function setup() {
  renderWithProviders(
    <>
      <Probe />
      <SettingsTab />
    </>,
    { options: { device: { demo: queuedBackend(new DemoDevice()) } } },
  );
}

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const slider = (label: string) => screen.getByRole('slider', { name: label }) as HTMLInputElement;

describe('settings values', () => {
  it.each([
    ['-5', 0],
    ['abc', 0],
    ['', 0],
    ['1e400', 0],
    ['2.5', 2.5],
    ['30', 30],
  ])('typed %j stores %d', (text, value) => {
    expect(settingNumber(text)).toBe(value);
  });
});

describe('Settings tab', () => {
  it('writes through the project, marking it edited', () => {
    setup();
    expect(project.state.dirty).toBe(false);
    fireEvent.change(field('Keypad timeout (s)'), { target: { value: '2.5' } });
    expect(project.project.config.dutTimeoutS).toBe(2.5);
    expect(project.state.dirty).toBe(true);
    fireEvent.change(field('Keypad timeout (s)'), { target: { value: '-5' } });
    expect(project.project.config.dutTimeoutS).toBe(0);
    fireEvent.change(field('Detection auto-skip (ms)'), { target: { value: '' } });
    expect(project.project.config.detectAutoSkipMs).toBe(0);
    fireEvent.click(screen.getByRole('switch'));
    expect(project.project.config.capacitive).toBe(true);
    expect(screen.getByText('Capacitive')).toBeTruthy();
  });

  it.each([
    ['-5', 0, '0'],
    ['', 0, '0'],
    ['-0.5', 0, '0'],
    ['007', 7, '7'],
    ['2.5', 2.5, '2.5'],
  ])('typing %j keeps the text while typing, stores %d, and shows %j once the field is left', (typed, stored, shown) => {
    setup();
    const timeout = field('Keypad timeout (s)');
    fireEvent.focus(timeout);
    fireEvent.change(timeout, { target: { value: typed } });
    expect(project.project.config.dutTimeoutS).toBe(stored);
    expect(timeout.value).toBe(typed);
    fireEvent.blur(timeout);
    expect(timeout.value).toBe(shown);
  });

  it('shows a project loaded later, and disables touch sensitivity for mechanical keys', () => {
    setup();
    expect(slider('Touch sensitivity').disabled).toBe(true);
    expect(slider('Buzzer volume').disabled).toBe(false);
    act(() =>
      project.actions.loadProject({
        ...project.project,
        config: { ...project.project.config, capacitive: true, dutTimeoutS: 12, buzzer: 40 },
      }),
    );
    expect(field('Keypad timeout (s)').value).toBe('12');
    expect(slider('Buzzer volume').value).toBe('40');
    expect(slider('Touch sensitivity').disabled).toBe(false);
  });

  it('disables every control while a series runs', async () => {
    setup();
    act(() => project.actions.setConfig({ capacitive: true }));
    await act(() => device.actions.connectDemo());
    await act(() => session.actions.start(false));
    expect(session.session.active).toBe(true);
    for (const input of [
      field('Keypad timeout (s)'),
      field('Detection auto-skip (ms)'),
      slider('Touch sensitivity'),
      slider('Buzzer volume'),
      screen.getByRole('switch') as HTMLInputElement,
    ]) {
      expect(input.disabled).toBe(true);
    }
  });
});
