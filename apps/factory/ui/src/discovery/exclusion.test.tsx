// Discovery, the Project tab's reference scan and the test series never hold the tester at once:
// whichever runs disables the others' start controls and says why.
import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { MeasurePair } from '../api/types';
import { useDevice, type DeviceContextValue } from '../device/DeviceProvider';
import { ProjectTab } from '../editor/ProjectTab';
import { createProject } from '../project/document';
import { useProject } from '../project/ProjectProvider';
import type { Project } from '../project/types';
import { useSession } from '../session/SessionProvider';
import { testerOwnership } from '../session/testerOwner';
import type { SessionContextValue } from '../session/types';
import { flush, type FakeBackend } from '../test/fakeBackend';
import { renderWithProviders } from '../test/providers';
import { TestTab } from '../testtab/TestTab';
import { DiscoveryTab } from './DiscoveryTab';
import type { NotificationStore } from '../notify/notifications';
import { useNotifications } from '../notify/NotificationsContext';

let notes: NotificationStore;

const LED: MeasurePair = { pin_a: 0, state_a: 'LED_A', pin_b: 1, state_b: 'LED_C', vdrop_ab: 95, vdrop_ba: 0 };
const INFO = { port: '/dev/ttyACM0', firmware: { major: 1, minor: 2, patch: 0 }, serial_number: null };

function fixture(): Project {
  const project = createProject(new Date(0));
  return {
    ...project,
    markers: [{ id: 'k1', kind: 'button', name: 'K1', x: 0.5, y: 0.5, contact: { kind: 'mech', pin_a: 2, pin_b: 6 } }],
    reference: { static: [LED] },
  };
}

let ui: { device: DeviceContextValue; session: SessionContextValue };

function Probe() {
  const { actions } = useProject();
  ui = { device: useDevice(), session: useSession() };
  notes = useNotifications();
  (Probe as { load?: (p: Project) => void }).load = actions.loadProject;
  return null;
}

async function renderAll(): Promise<FakeBackend> {
  const { real } = renderWithProviders(
    <>
      <Probe />
      <ProjectTab />
      <DiscoveryTab />
      <TestTab />
    </>,
  );
  await act(flush);
  act(() => (Probe as { load?: (p: Project) => void }).load!(fixture()));
  act(() => real.emitState({ state: 'connected', info: INFO }));
  await act(flush);
  return real;
}

const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const CONTROLS = {
  discovery: () => button(/Start discovery|Run again/),
  scan: () => button(/Scan static reference|Scanning…/),
  series: () => button('Start series'),
};
type Procedure = keyof typeof CONTROLS;

/** The tooltip text over a disabled control (the tooltip names its wrapper). */
function reasonOf(control: HTMLButtonElement): string | null {
  return control.parentElement!.getAttribute('aria-label');
}

async function startProcedure(which: Procedure, real: FakeBackend) {
  // The scan and discovery wait for the tester's static scan, which never comes here.
  real.mesStatic.mockImplementation(() => new Promise(() => {}));
  fireEvent.click(CONTROLS[which]());
  await act(flush);
}

describe('one owner of the tester', () => {
  it.each<[Procedure, string, Procedure[]]>([
    ['discovery', 'Finish the running discovery first', ['scan', 'series']],
    ['scan', 'Wait for the static reference scan to end', ['discovery', 'series']],
    ['series', 'End the running series first', ['discovery', 'scan']],
  ])('while %s runs, the others cannot start and say why', async (running, reason, others) => {
    const real = await renderAll();
    for (const which of Object.keys(CONTROLS) as Procedure[]) expect(CONTROLS[which]().disabled).toBe(false);

    await startProcedure(running, real);
    expect(testerOwnership.current()).toBe(running);
    for (const which of others) {
      expect(CONTROLS[which]().disabled).toBe(true);
      expect(reasonOf(CONTROLS[which]())).toBe(reason);
    }
    // Tried anyway (a start that raced the disabled control): refused with the same reason.
    await act(() => ui.session.actions.start(false));
    expect(ui.session.session.active).toBe(running === 'series');
    if (running !== 'series') expect(notes.getSnapshot()?.message).toBe(reason);
  });

  it('frees the tester for the others when the running one ends', async () => {
    const real = await renderAll();
    await startProcedure('discovery', real);
    fireEvent.click(button('Finish'));
    await act(flush);
    expect(testerOwnership.current()).toBeNull();
    expect(CONTROLS.series().disabled).toBe(false);
    expect(CONTROLS.scan().disabled).toBe(false);

    await startProcedure('scan', real);
    act(() => real.emitEvent({ kind: 'static_measure', payload: { pairs: [LED] } }));
    await act(flush);
    expect(notes.getSnapshot()?.message).toBe('Static reference updated: 1 pair(s)');
    expect(CONTROLS.discovery().disabled).toBe(false);
    expect(testerOwnership.current()).toBeNull();
  });
});
