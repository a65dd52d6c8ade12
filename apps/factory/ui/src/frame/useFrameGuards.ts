// Every guard of the frame in one place. Actions that would take the tester or the project away
// from a running series are refused; actions that replace or close the project ask about unsaved
// edits first.
import { useCallback, useMemo, useRef, useState } from 'react';
import { useProjectStore } from '../project/ProjectProvider';
import { useSeriesGuard } from '../session/guard';

export interface FrameGuards {
  /** Runs the action unless a series is running (Demo mode, Load sample, Take the tour, firmware update). */
  series(action: () => void): boolean;
  /** Series guard, then the unsaved-changes dialog when the project has unsaved edits (New, Open, Quit, window close). */
  projectChange(action: () => void): void;
  /** The same as `projectChange`, answering whether the action may go on (the self-update's restart). */
  confirmProjectChange(): Promise<boolean>;
  /** The unsaved-changes dialog's state and answers. */
  unsaved: { open: boolean; cancel(): void; discard(): void; save(): void };
}

export function useFrameGuards(): FrameGuards {
  const project = useProjectStore();
  const series = useSeriesGuard();
  // The action held while the unsaved-changes dialog is open; answered exactly once.
  const held = useRef<((go: boolean) => void) | null>(null);
  const [open, setOpen] = useState(false);

  const answer = useCallback((go: boolean) => {
    const resolve = held.current;
    held.current = null;
    setOpen(false);
    resolve?.(go);
  }, []);

  const confirmProjectChange = useCallback((): Promise<boolean> => {
    if (!series(() => {})) return Promise.resolve(false);
    if (!project.getState().dirty) return Promise.resolve(true);
    // A second request while the dialog is open replaces the first, which is dropped.
    held.current?.(false);
    return new Promise<boolean>((resolve) => {
      held.current = resolve;
      setOpen(true);
    });
  }, [series, project]);

  return useMemo<FrameGuards>(
    () => ({
      series,
      projectChange: (action) => {
        void confirmProjectChange().then((go) => {
          if (go) action();
        });
      },
      confirmProjectChange,
      unsaved: {
        open,
        cancel: () => answer(false),
        discard: () => answer(true),
        save: () => {
          setOpen(false);
          // The held action runs only when the file was written; a failed or cancelled save drops it.
          void project.actions.save().then(
            (written) => answer(written),
            () => answer(false),
          );
        },
      },
    }),
    [series, confirmProjectChange, open, answer, project],
  );
}
