// The guided tour's state: which step is shown, the snapshot of the program it reads, and the
// navigation that passes over the demo-only steps and moves on by itself when a step's
// condition holds.
import { createContext, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useDevice } from '../device/DeviceProvider';
import { useProject } from '../project/ProjectProvider';
import { useSession } from '../session/SessionProvider';
import { markOnboardingDone } from './onboarding';
import { TOUR_TOTAL, tourStepAfter, tourSteps, type TourSnapshot, type TourStep } from './steps';

export interface TourActions {
  start(): void;
  next(): void;
  back(): void;
  skip(): void;
}

export interface TourContextValue {
  active: boolean;
  index: number;
  step: TourStep | null;
  total: number;
  snapshot: TourSnapshot;
  waiting: boolean;
  actions: TourActions;
}

const TourContext = createContext<TourContextValue | null>(null);

function useTourSnapshot(): TourSnapshot {
  const { connected, isDemo } = useDevice();
  const { session } = useSession();
  const { project, reference } = useProject();
  const { active, phase, results } = session;
  const seen = phase.name === 'buttons' ? phase.progress.seen.length : 0;
  const expected = project.config.capacitive ? reference.touch.length : reference.mech.length;
  const lastVerdict = results.length > 0 ? results[results.length - 1]!.verdict : null;
  return useMemo(
    () => ({
      connected,
      isDemo,
      sessionActive: active,
      phase: phase.name,
      seen,
      expected,
      results: results.length,
      lastVerdict,
    }),
    [connected, isDemo, active, phase.name, seen, expected, results.length, lastVerdict],
  );
}

export function TourProvider({ children }: { children: ReactNode }) {
  const snapshot = useTourSnapshot();
  const [tour, setTourState] = useState<{ active: boolean; index: number }>({ active: false, index: 0 });
  // Navigation reads the position it changes, so it is kept beside the rendered state.
  const position = useRef(tour);
  const latest = useRef(snapshot);
  latest.current = snapshot;

  const actions = useMemo<TourActions>(() => {
    const set = (next: { active: boolean; index: number }) => {
      position.current = next;
      setTourState(next);
    };
    const skip = () => {
      if (position.current.active) set({ active: false, index: position.current.index });
      markOnboardingDone();
    };
    return {
      start: () => set({ active: true, index: 0 }),
      next: () => {
        const { active, index } = position.current;
        if (!active) return;
        if (index === TOUR_TOTAL - 1) skip();
        else set({ active: true, index: tourStepAfter(index, 1, latest.current) });
      },
      back: () => {
        const { active, index } = position.current;
        if (active) set({ active: true, index: tourStepAfter(index, -1, latest.current) });
      },
      skip,
    };
  }, []);

  const step = tour.active ? tourSteps[tour.index]! : null;
  const waiting = step?.advanceWhen ? !step.advanceWhen(snapshot) : false;

  // A step whose condition holds moves on, also when it already holds on arrival.
  useEffect(() => {
    if (step?.advanceWhen && step.advanceWhen(snapshot)) actions.next();
  }, [step, snapshot, actions]);

  useEffect(() => {
    if (!tour.active) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') actions.skip();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [tour.active, actions]);

  const value = useMemo<TourContextValue>(
    () => ({ active: tour.active, index: tour.index, step, total: TOUR_TOTAL, snapshot, waiting, actions }),
    [tour, step, snapshot, waiting, actions],
  );
  return <TourContext.Provider value={value}>{children}</TourContext.Provider>;
}

export function useTour(): TourContextValue {
  const value = useContext(TourContext);
  if (!value) throw new Error('useTour must be used within a TourProvider');
  return value;
}
