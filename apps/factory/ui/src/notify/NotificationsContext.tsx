import { createContext, useContext, useSyncExternalStore, type ReactNode } from 'react';
import type { NotificationStore } from './notifications';

const NotificationsContext = createContext<NotificationStore | null>(null);

export function NotificationsProvider({ store, children }: { store: NotificationStore; children: ReactNode }) {
  return <NotificationsContext.Provider value={store}>{children}</NotificationsContext.Provider>;
}

/** The program's notification store (stable: never re-renders the caller). */
export function useNotifications(): NotificationStore {
  const store = useContext(NotificationsContext);
  if (!store) throw new Error('useNotifications must be used within a NotificationsProvider');
  return store;
}

/** The notification on screen; re-renders the caller as it changes. */
export function useNotification() {
  const store = useNotifications();
  return useSyncExternalStore(store.subscribe, store.getSnapshot);
}
