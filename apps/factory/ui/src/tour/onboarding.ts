// Whether the welcome has been dealt with, kept per user. Storage that cannot be read counts as
// done, so a locked-down profile is not greeted at every start.
import { readStorage, UNREADABLE, writeStorage } from '../util/storage';

export const ONBOARDING_KEY = 'factory-onboarding';

export function onboardingDone(): boolean {
  const value = readStorage(ONBOARDING_KEY);
  return value === UNREADABLE || value === 'done';
}

export function markOnboardingDone(): void {
  writeStorage(ONBOARDING_KEY, 'done');
}
