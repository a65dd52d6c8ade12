// Every guard of the frame in one place. Actions that would take the tester or the project away
// from a running procedure (series, discovery, reference scan) are refused; actions that replace
// or close the project ask about unsaved edits first.
import { useCallback, useMemo, useRef, useState } from 'react';
import { useProjectStore } from '../project/ProjectProvider';
import { useProcedureGuard } from '../session/guard';

export interface FrameGuards {
  /** Runs the action unless a procedure is running (Demo mode, Load sample, Take the tour, firmware update). */
  procedures(action: () => void): boolean;
  /** Procedure guard, then the unsaved-changes dialog when the project has unsaved edits (New, Open, Quit, window close). */
  projectChange(action: () => void): void;
  /** The same as `projectChange`, answering whether the action may go on (the self-update's restart). */
  confirmProjectChange(): Promise<boolean>;
  /** The unsaved-changes dialog's state and answers. */
  unsaved: { open: boolean; cancel(): void; discard(): void; save(): void };
}

export function useFrameGuards(): FrameGuards {
  const project = useProjectStore();
  const procedures = useProcedureGuard();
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
    if (!procedures(() => {})) return Promise.resolve(false);
    if (!project.getState().dirty) return Promise.resolve(true);
    // A second request while the dialog is open replaces the first, which is dropped.
    held.current?.(false);
    return new Promise<boolean>((resolve) => {
      held.current = resolve;
      setOpen(true);
    }).then(
      // Asked again once the operator has answered (a save may have taken a while): nothing
      // may have started in the meantime.
      (go) => go && procedures(() => {}),
    );
  }, [procedures, project]);

  return useMemo<FrameGuards>(
    () => ({
      procedures,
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
    [procedures, confirmProjectChange, open, answer, project],
  );
}
