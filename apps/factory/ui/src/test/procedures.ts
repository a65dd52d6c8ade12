// The procedures that own the tester, for tests of what must be refused while one runs.
import { act } from '@testing-library/react';
import { onTestFinished } from 'vitest';
import { TESTER_BUSY_REASON, testerOwnership, type TesterClaim, type TesterOwner } from '../session/testerOwner';

/** Each procedure that owns the tester with the reason its refusals give. */
export const PROCEDURES = (Object.keys(TESTER_BUSY_REASON) as TesterOwner[]).map(
  (owner) => [owner, TESTER_BUSY_REASON[owner]] as const,
);

/**
 * Holds the tester for a discovery run or a reference scan, as their start does (the tests that
 * run them for real show that they do); freed when the test ends.
 */
export function holdTester(owner: Exclude<TesterOwner, 'series'>): void {
  const held: { claim: TesterClaim | null } = { claim: null };
  act(() => {
    held.claim = testerOwnership.claim(owner);
  });
  const { claim } = held;
  if (claim === null) throw new Error(`the tester is already held by ${testerOwnership.current()}`);
  onTestFinished(() => claim.release());
}

/** Starts the series through `startSeries`, or holds the tester for the other procedures. */
export async function runProcedure(procedure: TesterOwner, startSeries: () => Promise<void>): Promise<void> {
  if (procedure === 'series') await act(startSeries);
  else holdTester(procedure);
}
