// The one notification on screen for the whole program: every part reports through this store,
// and the newest report replaces the one shown.
import { ListenerSet } from '../util/listenerSet';

export type Severity = 'info' | 'success' | 'warning' | 'error';

export interface Notification {
  id: number;
  message: string;
  severity: Severity;
}

export type Notify = (message: string, severity?: Severity) => void;

// One counter for the whole run, so every notification gets a new id (also across stores).
let notificationCounter = 0;

export class NotificationStore {
  private current: Notification | null = null;
  private readonly listeners = new ListenerSet<void>();

  /** The notification on screen, or null. */
  getSnapshot = (): Notification | null => this.current;

  subscribe = (listener: () => void): (() => void) => this.listeners.on(listener);

  notify: Notify = (message, severity = 'info') => {
    notificationCounter += 1;
    this.set({ id: notificationCounter, message, severity });
  };

  dismiss = (): void => this.set(null);

  private set(notification: Notification | null): void {
    if (notification === this.current) return;
    this.current = notification;
    this.listeners.emit();
  }
}
