import { act, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { CommandCancelled, CommandQueue, queuedBackend } from '../api/queue';
import { deferred, FakeBackend, flush } from '../test/fakeBackend';
import { createTesterOwnership, useTesterOwner, type TesterOwnership } from './testerOwner';

describe('tester ownership', () => {
  it('gives the tester to one procedure at a time and tells who holds it', () => {
    const queue = new CommandQueue();
    const ownership = createTesterOwnership(queue);
    const heard = vi.fn();
    ownership.subscribe(heard);

    const series = ownership.claim('series');
    expect(series?.owner).toBe('series');
    expect(ownership.current()).toBe('series');
    const refused = vi.fn();
    expect(ownership.claim('discovery', refused)).toBeNull();
    expect(refused).toHaveBeenCalledWith('End the running series first');
    expect(ownership.claim('scan')).toBeNull();
    expect(ownership.claim('series')).toBeNull();

    series!.release();
    series!.release();
    expect(series!.held).toBe(false);
    expect(ownership.current()).toBeNull();
    expect(heard).toHaveBeenCalledTimes(2);

    const scan = ownership.claim('scan');
    expect(ownership.current()).toBe('scan');
    // A released claim cannot free the tester from its next owner.
    series!.release();
    expect(ownership.current()).toBe('scan');
    scan!.release();
    expect(ownership.claim('discovery')?.owner).toBe('discovery');
  });

  it('sends the owner’s commands through the shared queue and drops the unsent ones on release', async () => {
    const queue = new CommandQueue();
    const ownership = createTesterOwnership(queue);
    const fake = new FakeBackend();
    const gate = deferred();
    fake.mesStatic.mockImplementation(() => gate.promise.then(() => null));
    const shared = queuedBackend(fake, queue);

    const claim = ownership.claim('discovery')!;
    const backend = claim.backend(shared);
    expect(claim.backend(shared)).toBe(backend);
    const scan = backend.mesStatic();
    const keys = backend.mesButtonMech();
    await flush();
    claim.release();
    // Sent after the release through the plain backend: goes out once the scan has answered.
    const idle = shared.idle();
    gate.resolve();
    await scan;
    await expect(keys).rejects.toBeInstanceOf(CommandCancelled);
    await idle;
    expect(fake.log).toEqual(['idle']);
    expect(fake.mesStatic).toHaveBeenCalledTimes(1);
    expect(fake.mesButtonMech).not.toHaveBeenCalled();
  });

  it('re-renders the hook when the owner changes', () => {
    const ownership: TesterOwnership = createTesterOwnership(new CommandQueue());
    function Owner() {
      return <span>{useTesterOwner(ownership) ?? 'free'}</span>;
    }
    render(<Owner />);
    expect(screen.getByText('free')).toBeTruthy();
    let claim: ReturnType<TesterOwnership['claim']> = null;
    act(() => {
      claim = ownership.claim('scan');
    });
    expect(screen.getByText('scan')).toBeTruthy();
    act(() => claim!.release());
    expect(screen.getByText('free')).toBeTruthy();
  });
});
