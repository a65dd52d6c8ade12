import { describe, expect, it, type Mock } from 'vitest';
import { backendMethods } from './backend';
import { CommandCancelled, CommandQueue, isCommandCancelled, queuedBackend, scopedBackend } from './queue';
import { deferred, FakeBackend, flush } from '../test/fakeBackend';

describe('CommandQueue', () => {
  it('starts each command only after the one before it settled, in order', async () => {
    const queue = new CommandQueue();
    const log: string[] = [];
    let running = 0;
    let maxRunning = 0;
    const gates = [deferred(), deferred(), deferred()];
    const results = gates.map((gate, i) =>
      queue.run(async () => {
        running += 1;
        maxRunning = Math.max(maxRunning, running);
        log.push(`start ${i}`);
        await gate.promise;
        log.push(`end ${i}`);
        running -= 1;
        return i;
      }),
    );
    await flush();
    expect(log).toEqual(['start 0']);
    gates[2]!.resolve();
    gates[1]!.resolve();
    await flush();
    expect(log).toEqual(['start 0']);
    gates[0]!.resolve();
    await expect(Promise.all(results)).resolves.toEqual([0, 1, 2]);
    expect(log).toEqual(['start 0', 'end 0', 'start 1', 'end 1', 'start 2', 'end 2']);
    expect(maxRunning).toBe(1);
  });

  it('moves on after a failed command and hands the failure to its caller only', async () => {
    const queue = new CommandQueue();
    const failed = queue.run(() => Promise.reject(new Error('tester timeout')));
    const thrown = queue.run(() => {
      throw new Error('thrown synchronously');
    });
    const next = queue.run(() => Promise.resolve('next ran'));
    await expect(failed).rejects.toThrow('tester timeout');
    await expect(thrown).rejects.toThrow('thrown synchronously');
    await expect(next).resolves.toBe('next ran');
  });
});

describe('CommandScope', () => {
  it('ending a scope drops its unsent commands only; the running one and other scopes go on', async () => {
    const queue = new CommandQueue();
    const sent: string[] = [];
    const gate = deferred();
    const command = (name: string, wait = false) => async () => {
      sent.push(name);
      if (wait) await gate.promise;
      return name;
    };
    const series = queue.scope();
    const other = queue.scope();
    const running = series.run(command('idle', true));
    const dropped = [series.run(command('set_config')), series.run(command('detect_insert'))];
    const foreign = other.run(command('mes_static'));
    const plain = queue.run(command('ping'));
    await flush();
    expect(series.end()).toBe(2);
    // The dropped ones reject at once, without waiting for their turn.
    for (const d of dropped) await expect(d).rejects.toBeInstanceOf(CommandCancelled);
    await expect(series.run(command('buz_ok'))).rejects.toSatisfy(isCommandCancelled);
    gate.resolve();
    await expect(running).resolves.toBe('idle');
    await expect(foreign).resolves.toBe('mes_static');
    await expect(plain).resolves.toBe('ping');
    expect(sent).toEqual(['idle', 'mes_static', 'ping']);
  });
});

describe('queuedBackend', () => {
  /** A fake tester whose static scan waits for the gate. */
  function fakeBackend() {
    const gate = deferred();
    const backend = new FakeBackend();
    backend.mesStatic.mockImplementation(async () => {
      backend.log.push('mesStatic');
      await gate.promise;
      return null;
    });
    return { backend, calls: backend.log, gate };
  }

  it('holds tester commands of two procedures behind a pending one; queries pass', async () => {
    const { backend, calls, gate } = fakeBackend();
    const queue = new CommandQueue();
    const a = queuedBackend(backend, queue);
    const b = queuedBackend(backend, queue);
    const scan = a.mesStatic();
    const config = b.setConfig(10, 50);
    const idle = a.idle();
    await flush();
    await a.firmwareInfo();
    await b.getConnection();
    await a.listPorts();
    await a.onDeviceEvent(() => {});
    expect(calls).toEqual(['mesStatic', 'firmwareInfo', 'getConnection', 'listPorts', 'onDeviceEvent']);
    gate.resolve();
    await Promise.all([scan, config, idle]);
    expect(calls.slice(5)).toEqual(['setConfig', 'idle']);
  });

  it('a scoped backend keeps its commands in the shared queue and drops them when the scope ends', async () => {
    const { backend, calls, gate } = fakeBackend();
    const queue = new CommandQueue();
    const shared = queuedBackend(backend, queue);
    const scope = queue.scope();
    const series = scopedBackend(shared, scope);
    const scan = shared.mesStatic();
    const idle = series.idle();
    const config = series.setConfig(1, 2);
    const buz = shared.buzOk();
    await flush();
    expect(calls).toEqual(['mesStatic']);
    scope.end();
    gate.resolve();
    await scan;
    await buz;
    await expect(idle).rejects.toBeInstanceOf(CommandCancelled);
    await expect(config).rejects.toBeInstanceOf(CommandCancelled);
    expect(calls).toEqual(['mesStatic', 'buzOk']);
    expect(() => scopedBackend(shared, new CommandQueue().scope())).toThrow('another command queue');
  });

  it('passes the arguments through', async () => {
    const backend = new FakeBackend();
    const q = queuedBackend(backend, new CommandQueue());
    await q.mesButtonCap([4, 9]);
    await q.connect('/dev/ttyACM1');
    expect(backend.mesButtonCap).toHaveBeenCalledWith([4, 9]);
    expect(backend.connect).toHaveBeenCalledWith('/dev/ttyACM1');
  });

  it('sends every tester command through the runner and passes queries and subscriptions straight on', async () => {
    const passing = ['listPorts', 'getConnection', 'firmwareInfo', 'onDeviceEvent', 'onConnectionState', 'onDeviceError', 'onFwUpdate'];
    for (const method of backendMethods) {
      const backend = new FakeBackend();
      const gate = deferred();
      const held: string[] = [];
      const runner = {
        run<T>(operation: () => Promise<T>): Promise<T> {
          held.push(method);
          return gate.promise.then(operation);
        },
      };
      const queued = queuedBackend(backend, runner);
      const args = [`${method} argument`, 7];
      const spy = backend[method] as unknown as Mock;
      spy.mockResolvedValueOnce(`${method} reply`);
      const reply = (queued[method] as (...a: unknown[]) => Promise<unknown>)(...args);
      await flush();
      const passes = passing.includes(method);
      expect({ method, held, sent: spy.mock.calls.length }).toEqual({ method, held: passes ? [] : [method], sent: passes ? 1 : 0 });
      gate.resolve();
      await expect(reply).resolves.toBe(`${method} reply`);
      expect(spy.mock.calls).toEqual([args]);
      expect(spy.mock.contexts[0]).toBe(backend);
    }
  });
});
