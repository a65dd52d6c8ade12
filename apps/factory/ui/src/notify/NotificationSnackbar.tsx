import Alert from '@mui/material/Alert';
import Snackbar from '@mui/material/Snackbar';
import type { Notification } from './notifications';
import { useNotification, useNotifications } from './NotificationsContext';

export const ERROR_DISPLAY_MS = 8000;
export const NOTICE_DISPLAY_MS = 4000;

export interface NotificationSnackbarProps {
  notification: Notification | null;
  onClose: () => void;
}

/** The one notification on screen; a new id replaces it and restarts its display time. */
export function NotificationSnackbar({ notification, onClose }: NotificationSnackbarProps) {
  if (!notification) return null;
  const { severity } = notification;
  return (
    <Snackbar
      key={notification.id}
      open
      anchorOrigin={{ vertical: 'bottom', horizontal: 'right' }}
      autoHideDuration={severity === 'error' ? ERROR_DISPLAY_MS : NOTICE_DISPLAY_MS}
      onClose={() => onClose()}
    >
      <Alert variant="filled" severity={severity} onClose={() => onClose()} sx={{ maxWidth: 520, width: '100%' }}>
        {notification.message}
      </Alert>
    </Snackbar>
  );
}

/** The program's notification, on screen until it times out or is closed. */
export function ProgramNotification() {
  const notification = useNotification();
  const { dismiss } = useNotifications();
  return <NotificationSnackbar notification={notification} onClose={dismiss} />;
}
