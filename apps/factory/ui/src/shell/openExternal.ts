import { isDesktopShell, opener } from './shell';

/** Opens a web address with the desktop's default handler (a new tab in a plain browser). Not awaited; a failure shows nothing. */
export function openExternal(url: string): void {
  if (isDesktopShell) {
    opener.openUrl(url).catch(() => {});
  } else {
    window.open(url, '_blank', 'noopener');
  }
}
