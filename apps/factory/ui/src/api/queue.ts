// The tester accepts one request at a time and the backend refuses an overlapping one ("another
// request (…) is still pending"). Every tester command of the UI therefore goes through one
// first-in-first-out queue: a command starts only when the one before it has settled.
//
// A procedure (a test series, discovery, a reference scan) sends its commands through a scope of
// the queue. When the procedure stops, its scope is ended: the commands it queued and that have
// not been sent yet are dropped, so a stopped procedure never arms the tester again.
import { buildBackend, type DeviceBackend } from './backend';

/** Anything that runs operations one after the other: the queue itself or one of its scopes. */
export interface CommandRunner {
  run<T>(operation: () => Promise<T>): Promise<T>;
}

/** The rejection of a command that was dropped before it was sent; not a failure of the tester. */
export class CommandCancelled extends Error {
  override name = 'CommandCancelled';
  constructor() {
    super('command dropped: its procedure has stopped');
  }
}

export function isCommandCancelled(error: unknown): error is CommandCancelled {
  return error instanceof CommandCancelled;
}

export class CommandQueue implements CommandRunner {
  private tail: Promise<unknown> = Promise.resolve();

  /** Runs `operation` after every operation queued before it has completed or failed. */
  run<T>(operation: () => Promise<T>): Promise<T> {
    const result = this.tail.then(operation);
    // A failure belongs to its caller only; the queue moves on either way.
    this.tail = result.then(
      () => {},
      () => {},
    );
    return result;
  }

  /** Opens a scope for one procedure. */
  scope(): CommandScope {
    return new CommandScope(this);
  }
}

/** The commands of one procedure within the shared queue. */
export class CommandScope implements CommandRunner {
  private closed = false;
  // Drop functions of the commands queued and not yet started.
  private readonly unsent = new Set<() => void>();

  constructor(readonly queue: CommandQueue) {}

  /** Queues `operation`; it rejects with CommandCancelled if the scope ends before its turn. */
  run<T>(operation: () => Promise<T>): Promise<T> {
    if (this.closed) return Promise.reject(new CommandCancelled());
    return new Promise<T>((resolve, reject) => {
      let dropped = false;
      const drop = () => {
        dropped = true;
        reject(new CommandCancelled());
      };
      this.unsent.add(drop);
      this.queue
        .run(async () => {
          this.unsent.delete(drop);
          // Its turn came after the scope ended: the queue moves on without sending it.
          if (dropped) return undefined as T;
          return operation();
        })
        .then(resolve, reject);
    });
  }

  /** Drops the commands not yet sent (they reject at once) and refuses further ones. Returns how many were dropped. */
  end(): number {
    this.closed = true;
    const drops = [...this.unsent];
    this.unsent.clear();
    for (const drop of drops) drop();
    return drops.length;
  }
}

/** The queue shared by every tester command of the UI. */
export const commandQueue = new CommandQueue();

// The unqueued backend and the queue behind each backend made by queuedBackend, so that a
// procedure can run the same tester through a scope of the same queue.
const origins = new WeakMap<DeviceBackend, { backend: DeviceBackend; queue: CommandQueue }>();

/**
 * A backend whose tester commands (and the connection changes that replace the session under
 * them) run through `runner`. The queries answered without the tester (port list, connection,
 * firmware information) and the subscriptions pass straight through: they never meet the
 * one-request rule, and the firmware query after a connect must not wait behind the connect.
 */
export function queuedBackend(backend: DeviceBackend, runner: CommandRunner = commandQueue): DeviceBackend {
  const queued = buildBackend((method, lane) => {
    // Looked up at each call, on the backend itself (a class's methods need their `this`).
    const forward = (...args: unknown[]) => Reflect.apply(backend[method], backend, args) as Promise<unknown>;
    return lane === 'tester' ? (...args) => runner.run(() => forward(...args)) : forward;
  });
  if (runner instanceof CommandQueue) origins.set(queued, { backend, queue: runner });
  return queued;
}

/**
 * `backend` with its tester commands sent through `scope`. A backend made by queuedBackend is
 * unwrapped first, so each command still takes exactly one place in the shared queue.
 */
export function scopedBackend(backend: DeviceBackend, scope: CommandScope): DeviceBackend {
  const origin = origins.get(backend);
  if (origin && origin.queue !== scope.queue) {
    throw new Error('scopedBackend: the scope belongs to another command queue');
  }
  return queuedBackend(origin ? origin.backend : backend, scope);
}
