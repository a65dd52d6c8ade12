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

/** The policy: the answer asked early, handed out once, or else asked now. */
export function takeUpdatePolicy(): Promise<unknown> {
  const answer = asked ?? invoke<unknown>('update_check_policy');
  asked = null;
  return answer;
}
