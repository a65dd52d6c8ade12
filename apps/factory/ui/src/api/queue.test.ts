import { describe, expect, it, vi } from 'vitest';
import type { DeviceBackend } from './backend';
import { CommandCancelled, CommandQueue, isCommandCancelled, queuedBackend, scopedBackend } from './queue';
import { deferred } from '../test/fakeBackend';


const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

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
    expect(queue.pending).toBe(0);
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
    const series = queue.scope('series');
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
    expect(queue.pending).toBe(0);
  });

  it('dropPending keeps the scope open for later commands', async () => {
    const queue = new CommandQueue();
    const gate = deferred();
    const scope = queue.scope();
    const sent: string[] = [];
    void queue.run(() => gate.promise);
    const early = scope.run(async () => sent.push('early'));
    expect(scope.dropPending()).toBe(1);
    const late = scope.run(async () => sent.push('late'));
    gate.resolve();
    await expect(early).rejects.toBeInstanceOf(CommandCancelled);
    await late;
    expect(sent).toEqual(['late']);
    expect(scope.ended).toBe(false);
  });

  it('a named scope holds the tester until it ends', () => {
    const queue = new CommandQueue();
    expect(queue.owner).toBeNull();
    const series = queue.scope('series');
    queue.scope();
    expect(queue.owner).toBe('series');
    series.end();
    expect(queue.owner).toBeNull();
    const scan = queue.scope('reference scan');
    // Ending a scope that no longer holds the tester leaves the holder alone.
    series.end();
    expect(queue.owner).toBe('reference scan');
    scan.end();
    expect(queue.owner).toBeNull();
  });
});

describe('queuedBackend', () => {
  function fakeBackend() {
    const gate = deferred();
    const calls: string[] = [];
    const op =
      (name: string, wait = false) =>
      async (..._args: unknown[]) => {
        calls.push(name);
        if (wait) await gate.promise;
        return null;
      };
    const backend = {
      listPorts: vi.fn(async () => (calls.push('listPorts'), [])),
      connect: op('connect'),
      disconnect: op('disconnect'),
      getConnection: vi.fn(async () => (calls.push('getConnection'), null)),
      ping: op('ping'),
      setConfig: op('setConfig'),
      detectInsert: op('detectInsert'),
      detectRemove: op('detectRemove'),
      mesStatic: op('mesStatic', true),
      mesButtonMech: op('mesButtonMech'),
      mesButtonCap: op('mesButtonCap'),
      buzErr: op('buzErr'),
      buzOk: op('buzOk'),
      idle: op('idle'),
      firmwareInfo: vi.fn(async () => {
        calls.push('firmwareInfo');
        return { bundled: { major: 1, minor: 2, patch: 0 }, update_available: false, can_self_update: false };
      }),
      updateFirmware: op('updateFirmware'),
      onDeviceEvent: vi.fn(async () => () => {}),
      onConnectionState: vi.fn(async () => () => {}),
      onDeviceError: vi.fn(async () => () => {}),
      onFwUpdate: vi.fn(async () => () => {}),
    } as unknown as DeviceBackend;
    return { backend, calls, gate };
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
    expect(calls).toEqual(['mesStatic', 'firmwareInfo', 'getConnection', 'listPorts']);
    gate.resolve();
    await Promise.all([scan, config, idle]);
    expect(calls.slice(4)).toEqual(['setConfig', 'idle']);
  });

  it('a scoped backend keeps its commands in the shared queue and drops them when the scope ends', async () => {
    const { backend, calls, gate } = fakeBackend();
    const queue = new CommandQueue();
    const shared = queuedBackend(backend, queue);
    const scope = queue.scope('series');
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
    const { backend } = fakeBackend();
    const spy = vi.spyOn(backend, 'mesButtonCap');
    const connect = vi.spyOn(backend, 'connect');
    const q = queuedBackend(backend, new CommandQueue());
    await q.mesButtonCap([4, 9]);
    await q.connect('/dev/ttyACM1');
    expect(spy).toHaveBeenCalledWith([4, 9]);
    expect(connect).toHaveBeenCalledWith('/dev/ttyACM1');
  });
});
