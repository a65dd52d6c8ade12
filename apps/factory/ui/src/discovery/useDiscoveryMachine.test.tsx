// The run writes only into the project it started on, whatever order the news of a load and a
// key press reach it in.
import { act } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import type { MeasurePair } from '../api/types';
import { useDevice } from '../device/DeviceProvider';
import { createProject } from '../project/document';
import { useProjectStore, type ProjectStoreValue } from '../project/ProjectProvider';
import type { Marker, Project } from '../project/types';
import { testerOwnership } from '../session/testerOwner';
import { flush } from '../test/fakeBackend';
import { renderWithProviders } from '../test/providers';
import { useDiscoveryMachine, type DiscoveryControl } from './useDiscoveryMachine';

const LED: MeasurePair = { pin_a: 0, state_a: 'LED_A', pin_b: 1, state_b: 'LED_C', vdrop_ab: 95, vdrop_ba: 0 };
const PRESSED: MeasurePair = { pin_a: 3, state_a: 'BUT1', pin_b: 6, state_b: 'BUT1', vdrop_ab: 0, vdrop_ba: 0 };
const INFO = { port: '/dev/ttyACM0', firmware: { major: 1, minor: 2, patch: 0 }, serial_number: null };

const key = (id: string): Marker => ({ id, kind: 'button', name: id, x: 0.2, y: 0.2, contact: null });
function keypad(): Project {
  return { ...createProject(new Date(0)), markers: [key('K1'), key('K2')] };
}

/** The project store with its change notices held until `deliver` hands them over. */
function withHeldNotices(store: ProjectStoreValue) {
  const held: (() => void)[] = [];
  const listeners = new Set<() => void>();
  const unsubscribe = store.subscribe(() => held.push(() => listeners.forEach((l) => l())));
  return {
    store: {
      ...store,
      subscribe: (listener: () => void) => {
        listeners.add(listener);
        return () => listeners.delete(listener);
      },
    } satisfies ProjectStoreValue,
    deliver: () => held.splice(0).forEach((notice) => notice()),
    unsubscribe,
  };
}

describe('a discovery run and a project load in one act', () => {
  it.each([
    ['the load is told before the key press', true],
    ['the key press comes before the load is told', false],
  ])('ends the run and writes nothing when %s', async (_, toldFirst) => {
    let control!: DiscoveryControl;
    let store!: ProjectStoreValue;
    let late!: ReturnType<typeof withHeldNotices>;
    function Harness() {
      store = useProjectStore();
      [late] = useState(() => withHeldNotices(store));
      control = useDiscoveryMachine(useDevice(), late.store);
      return null;
    }
    const { real } = renderWithProviders(<Harness />);
    act(() => store.actions.loadProject(keypad()));
    late.deliver();
    act(() => real.emitState({ state: 'connected', info: INFO }));
    await act(flush);
    act(() => control.start());
    await act(flush);
    act(() => real.emitEvent({ kind: 'static_measure', payload: { pairs: [LED] } }));
    await act(flush);
    expect(control.state).toMatchObject({ phase: 'buttons', current: 'K1' });
    real.log.length = 0;

    const next = keypad();
    act(() => {
      store.actions.loadProject(next);
      if (toldFirst) late.deliver();
      real.emitEvent({ kind: 'button_mech', payload: { pairs: [PRESSED] } });
    });
    expect(control.state.phase).toBe('done');
    expect(testerOwnership.current()).toBeNull();
    await act(flush);
    expect(real.log).toEqual(['idle']);
    expect(store.getState()).toMatchObject({ project: next, dirty: false });

    // The notice that comes late finds the run over and changes nothing.
    act(() => late.deliver());
    await act(flush);
    expect(real.log).toEqual(['idle']);
    late.unsubscribe();
  });
});
