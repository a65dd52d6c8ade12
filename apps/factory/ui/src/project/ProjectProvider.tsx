// Holds the one open project for every tab. The stable parts (actions, getState, subscribe) live
// in their own context, so a component that only acts on the project never re-renders with it.
import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from 'react';
import { useNotifications } from '../notify/NotificationsContext';
import { isDesktopShell } from '../shell/shell';
import { pageTitle, ProjectStore, type ProjectStoreOptions } from './store';
import type { BoundEdits, ProjectActions, ProjectContextValue, ProjectState, Reference } from './types';

export type { ProjectContextValue } from './types';

/** The parts of the provider that never change. */
export interface ProjectStoreValue {
  actions: ProjectActions;
  /** The state at this moment, for code that runs later than a render. */
  getState: () => ProjectState;
  /** The test reference of the project at this moment. */
  getReference: () => Reference;
  subscribe: (listener: () => void) => () => void;
  /** Edits tied to the project loaded as `loadId` (a procedure's writes never reach a later project). */
  editsOf: (loadId: number) => BoundEdits;
}

/** What tests may replace: the clock, the desktop flag, where it reports. */
export type ProjectProviderOptions = Partial<ProjectStoreOptions>;

const StoreContext = createContext<ProjectStoreValue | null>(null);
const ProjectContext = createContext<ProjectContextValue | null>(null);

export interface ProjectProviderProps {
  children: ReactNode;
  options?: ProjectProviderOptions;
}

export function ProjectProvider({ children, options }: ProjectProviderProps) {
  const { notify } = useNotifications();
  const [store] = useState(
    () =>
      new ProjectStore({
        isDesktop: isDesktopShell,
        notify,
        now: () => new Date(),
        ...options,
      }),
  );
  const state = useSyncExternalStore(store.subscribe, store.getState);
  const reference = store.getReference();
  const value = useMemo<ProjectContextValue>(
    () => ({ state, project: state.project, reference, actions: store.actions }),
    [state, reference, store],
  );

  const { name } = state.project.meta;
  useEffect(() => {
    document.title = pageTitle(name, state.dirty);
  }, [name, state.dirty]);

  return (
    <StoreContext.Provider value={store}>
      <ProjectContext.Provider value={value}>{children}</ProjectContext.Provider>
    </StoreContext.Provider>
  );
}

/** The open project, its reference and the actions; re-renders with every change. */
export function useProject(): ProjectContextValue {
  const value = useContext(ProjectContext);
  if (!value) throw new Error('useProject must be used within a ProjectProvider');
  return value;
}

/** The actions and state getter alone; never re-renders on project changes. */
export function useProjectStore(): ProjectStoreValue {
  const value = useContext(StoreContext);
  if (!value) throw new Error('useProject must be used within a ProjectProvider');
  return value;
}
