// The backend's update-check policy, asked as the page starts: the UI's first question, ahead
// of the device's (main.tsx). The check at start (useAppUpdater) takes the answer.
import { invoke, isDesktopShell } from '../shell/shell';

let asked: Promise<unknown> | null = null;

export function askUpdatePolicyEarly(): void {
  if (asked || !isDesktopShell) return;
  asked = invoke<unknown>('update_check_policy');
  // Its failure is read by whoever takes the answer.
  asked.catch(() => {});
}

/** The answer asked early, handed out once; null when it was not asked. */
export function takeUpdatePolicy(): Promise<unknown> | null {
  const answer = asked;
  asked = null;
  return answer;
}
