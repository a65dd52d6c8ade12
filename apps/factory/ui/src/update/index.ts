export { AppUpdateDialog, type AppUpdateDialogProps } from './AppUpdateDialog';
export { itemLabel, parseReleaseNotes, RELEASE_NOTE_LABELS, type ReleaseNotesEntry } from './parseReleaseNotes';
export { useAppUpdater, type AppUpdater, type AppUpdaterOptions, type AppUpdaterState } from './useAppUpdater';
