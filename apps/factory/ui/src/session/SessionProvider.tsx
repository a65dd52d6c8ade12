// The application's one production series. The provider's own value never changes (actions,
// getState, subscribe); components read the state through useSession or, for a part of it,
// useSessionState, so a key event re-renders only what shows that part.
import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from 'react';
import { isDemoState } from '../device/controller';
import { useNotifications } from '../notify/NotificationsContext';
import { useDevice } from '../device/DeviceProvider';
import { useProjectStore } from '../project/ProjectProvider';
import { SessionHost, type SessionHostOptions } from './sessionHost';
import type { SessionActions, SessionContextValue, SessionState } from './types';

export interface SessionStoreValue {
  actions: SessionActions;
  getState: () => SessionState;
  subscribe: (listener: () => void) => () => void;
}

const SessionStoreContext = createContext<SessionStoreValue | null>(null);

/** What tests may replace. */
export type SessionProviderOptions = Partial<Pick<SessionHostOptions, 'ownership' | 'now'>>;

export interface SessionProviderProps {
  children: ReactNode;
  options?: SessionProviderOptions;
}

export function SessionProvider({ children, options }: SessionProviderProps) {
  const device = useDevice();
  const { notify } = useNotifications();
  const project = useProjectStore();
  const [host] = useState(
    () =>
      new SessionHost({
        getBackend: device.getBackend,
        getProject: () => project.getState().project,
        getReference: project.getReference,
        isDemo: () => isDemoState(device.getState()),
        isConnected: () => device.getState().connection.state === 'connected',
        isDesktop: device.isDesktop,
        notify,
        ...options,
      }),
  );
  const { machine } = host;
  useEffect(() => () => host.dispose(), [host]);

  const { subscribe } = device;
  useEffect(() => subscribe((event) => machine.send({ type: 'device', event })), [subscribe, machine]);

  // Every change to "not connected" (and the first render) tells the series; an idle one ignores it.
  const { connected } = device;
  useEffect(() => {
    if (!connected) machine.send({ type: 'disconnected' });
  }, [connected, machine]);

  const store = useMemo<SessionStoreValue>(
    () => ({
      actions: host.actions,
      getState: machine.getState,
      subscribe: (listener) => machine.subscribe(() => listener()),
    }),
    [host, machine],
  );
  return <SessionStoreContext.Provider value={store}>{children}</SessionStoreContext.Provider>;
}

/** The series' actions and state getter; never re-renders by itself. */
export function useSessionStore(): SessionStoreValue {
  const value = useContext(SessionStoreContext);
  if (!value) throw new Error('useSession must be used within a SessionProvider');
  return value;
}

/** One part of the series state; re-renders only when that part changes. */
export function useSessionState<T>(select: (state: SessionState) => T): T {
  const { getState, subscribe } = useSessionStore();
  return useSyncExternalStore(subscribe, () => select(getState()));
}

/** The series state and actions; re-renders with every new state. */
export function useSession(): SessionContextValue {
  const { actions, getState, subscribe } = useSessionStore();
  const session = useSyncExternalStore(subscribe, getState);
  return { session, actions };
}
