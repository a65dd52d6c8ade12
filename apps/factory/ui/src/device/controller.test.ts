import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ConnectError } from '../api/errors';
import type { ConnectionState, FirmwareInfo } from '../api/types';
import { DemoDevice } from '../demo/DemoDevice';
import { deferred, FakeBackend, flush } from '../test/fakeBackend';
import { port, measurePair as pair } from '../test/fixtures';
import { LIVE_PINS_INTERVAL_MS } from '../pins/livePins';
import { AUTO_PORT, DEMO_CHOICE, DeviceController, type DeviceState } from './controller';

const connectedInfo = (port: string) => ({
  port,
  firmware: { major: 1, minor: 2, patch: 0 },
  serial_number: null,
});

function setup(isDesktop = true, install = vi.fn(async () => null as unknown)) {
  const real = new FakeBackend('real');
  const demo = new FakeBackend('demo');
  const controller = new DeviceController({ real, demo, isDesktop, installUdevRule: install });
  return { real, demo, controller, install };
}

const notification = (c: DeviceController) => c.notifications.getSnapshot();

/** The notification texts published from now on, each once. */
function notificationsSeen(c: DeviceController): string[] {
  const seen: string[] = [];
  c.notifications.subscribe(() => {
    const s = c.notifications.getSnapshot();
    if (s && seen.at(-1) !== s.message) seen.push(s.message);
  });
  return seen;
}

describe('start', () => {
  it('on the desktop: subscribes to both testers, asks the connection and the ports', async () => {
    const { real, demo, controller } = setup();
    real.getConnection.mockResolvedValueOnce(connectedInfo('/dev/ttyACM0'));
    real.listPorts.mockResolvedValueOnce([
      { path: '/dev/ttyACM0', vid: 0x1fc9, pid: 0x82a3, serial_number: 'A1', manufacturer: null, product: null, interface: 0, is_kx40b: true },
    ]);
    const stop = controller.start();
    await flush();
    expect(real.log).toEqual(['onDeviceEvent', 'onConnectionState', 'onDeviceError', 'onFwUpdate']);
    expect(real.onFwUpdate.mock.invocationCallOrder[0]).toBeLessThan(demo.onDeviceEvent.mock.invocationCallOrder[0]!);
    expect(real.getConnection.mock.invocationCallOrder[0]).toBeLessThan(real.listPorts.mock.invocationCallOrder[0]!);
    expect(demo.log).toEqual(['onDeviceEvent', 'onConnectionState', 'onDeviceError', 'onFwUpdate']);
    const state = controller.getState();
    expect(state.connection).toEqual({ state: 'connected', info: connectedInfo('/dev/ttyACM0') });
    expect(state.selectedPort).toBe(AUTO_PORT);
    expect(state.ports).toHaveLength(1);
    // A UI reloaded over a live connection: no notification and no firmware query.
    expect(notification(controller)).toBeNull();
    expect(state.firmware).toBeNull();
    expect(real.firmwareInfo).not.toHaveBeenCalled();
    stop();
    expect(real.listenerCount + demo.listenerCount).toBe(0);
  });

  it('in a browser: the demo alone, and no backend call at all', async () => {
    const { real, demo, controller } = setup(false);
    controller.start();
    await flush();
    expect(real.log).toEqual([]);
    expect(demo.log).toEqual(['onDeviceEvent', 'onConnectionState', 'onDeviceError', 'onFwUpdate']);
    expect(controller.getState().selectedPort).toBe(DEMO_CHOICE);
    expect(controller.backend).toBe(demo);
    await controller.actions.refreshPorts();
    controller.actions.selectPort(AUTO_PORT);
    await controller.actions.connect();
    expect(real.log).toEqual([]);
    expect(demo.connect).toHaveBeenCalledTimes(1);
    expect(notification(controller)?.message).toBe('Connected to the demo device');
  });

  it('drops a start-up connection answer that a newer connection state overtook', async () => {
    const { real, controller } = setup();
    const answer = deferred<ReturnType<typeof connectedInfo> | null>();
    real.getConnection.mockReturnValueOnce(answer.promise);
    controller.start();
    await flush();
    real.emitState({ state: 'disconnected', reason: 'device unplugged' });
    answer.resolve(connectedInfo('/dev/ttyACM0'));
    await flush();
    expect(controller.getState().connection).toEqual({ state: 'disconnected', reason: 'device unplugged' });
  });

  it('a second start takes over the running one: no second subscription or query, one tear-down', async () => {
    const { real, demo, controller } = setup();
    controller.start();
    const stop = controller.start();
    await flush();
    expect(real.log).toEqual(['onDeviceEvent', 'onConnectionState', 'onDeviceError', 'onFwUpdate', 'getConnection', 'listPorts']);
    expect(demo.log).toHaveLength(4);
    stop();
    await flush();
    expect(real.listenerCount + demo.listenerCount).toBe(0);
    // Stopped, it starts afresh.
    controller.start();
    expect(real.log.filter((entry) => entry === 'onDeviceEvent')).toHaveLength(2);
  });

  it('ends a subscription that completes after the tear-down', async () => {
    const { real, controller } = setup();
    const unlisten = vi.fn();
    const late = deferred<() => void>();
    real.onDeviceError.mockReturnValueOnce(late.promise);
    const stop = controller.start();
    stop();
    late.resolve(unlisten);
    await flush();
    expect(unlisten).toHaveBeenCalledTimes(1);
  });
});

describe('connect', () => {
  const listed = (path: string) => port(path, { is_kx40b: true });

  it('connects the chosen port and names it with its firmware', async () => {
    const { real, controller } = setup();
    real.listPorts.mockResolvedValueOnce([listed('/dev/ttyACM3')]);
    controller.start();
    await flush();
    controller.actions.selectPort('/dev/ttyACM3');
    await controller.actions.connect();
    expect(real.connect).toHaveBeenCalledWith('/dev/ttyACM3');
    expect(notification(controller)).toMatchObject({
      message: 'Connected to /dev/ttyACM3 (firmware V1.2.0)',
      severity: 'success',
    });
  });

  it('a chosen port that left the list is not opened, and counts again once it is back', async () => {
    const { real, controller } = setup();
    real.listPorts.mockResolvedValueOnce([listed('/dev/ttyACM0'), listed('/dev/ttyACM1')]);
    controller.start();
    await flush();
    controller.actions.selectPort('/dev/ttyACM1');
    real.listPorts.mockResolvedValueOnce([listed('/dev/ttyACM0')]);
    await controller.actions.refreshPorts();
    await controller.actions.connect();
    expect(real.connect).not.toHaveBeenCalled();
    expect(notification(controller)).toMatchObject({
      message: 'Connect: /dev/ttyACM1 is no longer in the port list; choose a port',
      severity: 'error',
    });
    // Listing again keeps the choice: the same port back in the list is the choice again.
    expect(controller.getState().selectedPort).toBe('/dev/ttyACM1');
    real.listPorts.mockResolvedValueOnce([listed('/dev/ttyACM1')]);
    await controller.actions.refreshPorts();
    await controller.actions.connect();
    expect(real.connect).toHaveBeenCalledWith('/dev/ttyACM1');
  });

  it('auto-detect passes no port', async () => {
    const { real, controller } = setup();
    await controller.actions.connect();
    expect(real.connect).toHaveBeenCalledWith(null);
  });

  it.each([
    [true, '/dev/ttyACM0'],
    [false, undefined],
  ])('a permission failure (can_fix %s) opens the serial-access dialog instead of a notification', async (canFix, path) => {
    const { real, controller } = setup();
    controller.start();
    real.connect.mockImplementationOnce(async () => {
      real.emitState({ state: 'connecting' });
      real.emitState({ state: 'disconnected', reason: 'permission denied' });
      throw new ConnectError('permission denied', 'permission', canFix, path);
    });
    await controller.actions.connect();
    expect(controller.getState().serialAccess).toEqual({ path: path ?? null, canFix, busy: false, error: null });
    expect(notification(controller)).toMatchObject({ message: 'Disconnected: permission denied', severity: 'warning' });
  });

  it('another failure raises "Connect: {text}" after the disconnected warning', async () => {
    const { real, controller } = setup();
    controller.start();
    const seen = notificationsSeen(controller);
    real.connect.mockImplementationOnce(async () => {
      real.emitState({ state: 'disconnected', reason: 'no KX40B found' });
      throw new ConnectError('no KX40B found', 'not_found', false);
    });
    await controller.actions.connect();
    expect(seen).toEqual(['Disconnected: no KX40B found', 'Connect: no KX40B found']);
    expect(notification(controller)?.severity).toBe('error');
    expect(controller.getState().serialAccess).toBeNull();
  });

  it('clears the live pins when it starts', async () => {
    const { real, controller } = setup();
    controller.start();
    real.emitEvent({ kind: 'static_measure', payload: { pairs: [{ pin_a: 0, state_a: 'LED_A', pin_b: 1, state_b: 'LED_C', vdrop_ab: 1, vdrop_ba: 0 }] } });
    expect(controller.livePins.pinStates[0]).toBe('LED_A');
    await controller.actions.connect();
    expect(controller.livePins.getResults().lastStatic).toEqual([]);
    expect(controller.livePins.getPinStates()[0]).toBe('NOT_CONNECTED');
  });
});

describe('connection events', () => {
  it('a lost link warns "Disconnected: {reason}" and forgets the firmware', async () => {
    const { real, controller } = setup();
    controller.start();
    real.emitState({ state: 'connected', info: connectedInfo('/dev/ttyACM0') });
    await flush();
    expect(controller.getState().firmware).toEqual(real.firmware);
    real.emitState({ state: 'disconnected', reason: 'read failed: device reports readiness to read but returned no data' });
    expect(notification(controller)).toMatchObject({
      message: 'Disconnected: read failed: device reports readiness to read but returned no data',
      severity: 'warning',
    });
    expect(controller.getState().firmware).toBeNull();
  });

  it.each<[ConnectionState, Partial<DeviceState>]>([
    [{ state: 'connecting', port: '/dev/ttyACM0' }, { firmware: null }],
    [{ state: 'connected', info: connectedInfo('/dev/ttyACM0') }, { firmware: { ...new FakeBackend().firmware } }],
    [{ state: 'disconnected', reason: 'unplugged' }, { firmware: null }],
    [{ state: 'disconnected' }, { firmware: null }],
  ])('one %j event publishes one state', async (state, after) => {
    const { real, controller } = setup();
    controller.start();
    real.emitState({ state: 'connected', info: connectedInfo('/dev/ttyACM9') });
    await flush();
    controller.notifications.dismiss();
    const published: DeviceState[] = [];
    // What the notification store holds as each state is published.
    const shown: (string | undefined)[] = [];
    controller.subscribeState(() => {
      published.push(controller.getState());
      shown.push(notification(controller)?.message);
    });
    real.emitState(state);
    expect(published).toHaveLength(1);
    expect(published[0]!.connection).toEqual(state);
    if (state.state === 'disconnected' && state.reason) {
      expect(notification(controller)).toMatchObject({ message: 'Disconnected: unplugged', severity: 'warning' });
      // Whoever hears of the lost connection finds its warning on screen already.
      expect(shown).toEqual(['Disconnected: unplugged']);
    } else {
      expect(shown).toEqual([undefined]);
    }
    await flush();
    expect(controller.getState()).toMatchObject(after);
  });

  it.each([[{ state: 'disconnected' as const }], [{ state: 'disconnected' as const, reason: '' }]])(
    'an ordinary disconnect raises nothing (%j)',
    (state) => {
      const { real, controller } = setup();
      controller.start();
      real.emitState(state);
      expect(notification(controller)).toBeNull();
    },
  );

  const offer = 'A firmware update (V1.2.0) is available.';
  it.each<[string, Partial<FirmwareInfo>, string | null, string | null]>([
    ['can be updated over USB', { update_available: true, can_self_update: true }, offer, 'info'],
    [
      'is outdated and cannot be updated',
      { update_available: true, can_self_update: false },
      'This device is outdated and cannot be updated over USB. Contact Norvelix for a free update.',
      'warning',
    ],
    ['is up to date', { update_available: false, can_self_update: true }, null, null],
  ])('a tester that %s', async (_name, flags, text, severity) => {
    const { real, controller } = setup();
    controller.start();
    real.firmware = { ...real.firmware, current: { major: 1, minor: 1, patch: 9 }, ...flags };
    real.emitState({ state: 'connected', info: connectedInfo('/dev/ttyACM0') });
    await flush();
    const shown = notification(controller);
    if (text === null) {
      expect(shown).toBeNull();
    } else {
      expect(shown?.message.startsWith(text)).toBe(true);
      expect(shown?.severity).toBe(severity);
      if (severity === 'info') expect(shown?.message).toContain('Update device firmware…');
    }
  });

  it('drops a firmware answer that arrives after the connection changed', async () => {
    const { real, controller } = setup();
    controller.start();
    const answer = deferred<FirmwareInfo>();
    real.firmwareInfo.mockReturnValueOnce(answer.promise);
    real.emitState({ state: 'connected', info: connectedInfo('/dev/ttyACM0') });
    real.emitState({ state: 'disconnected', reason: 'unplugged' });
    answer.resolve({ ...real.firmware, update_available: true, can_self_update: false });
    await flush();
    expect(controller.getState().firmware).toBeNull();
    expect(notification(controller)?.message).toBe('Disconnected: unplugged');
  });

  it('asks the firmware of the tester whose event it is', async () => {
    const { real, demo, controller } = setup();
    controller.start();
    demo.emitState({ state: 'connected', info: connectedInfo('DEMO') });
    await flush();
    expect(demo.firmwareInfo).toHaveBeenCalledTimes(1);
    expect(real.firmwareInfo).not.toHaveBeenCalled();
    expect(controller.isDemo).toBe(true);
  });

  it('shows a device error as a warning and hands on the fw-update events', () => {
    const { real, demo, controller } = setup();
    controller.start();
    real.emitError({ message: 'CRC mismatch' });
    expect(notification(controller)).toMatchObject({ message: 'CRC mismatch', severity: 'warning' });
    const heard = vi.fn();
    controller.subscribeFwUpdate(heard);
    real.emitFw({ phase: 'flashing', progress: 0.5 });
    demo.emitFw({ phase: 'entering' });
    expect(heard.mock.calls).toEqual([[{ phase: 'flashing', progress: 0.5 }], [{ phase: 'entering' }]]);
  });
});

describe('device events', () => {

  it('hands every event to the listeners in order; changes take effect from the next event', () => {
    const { real, demo, controller } = setup();
    controller.start();
    const calls: string[] = [];
    const late = vi.fn();
    let removeSecond = () => {};
    controller.subscribe((e) => {
      calls.push(`first ${e.kind} ${controller.livePins.pinStates[0]}`);
      removeSecond();
      controller.subscribe(late);
    });
    removeSecond = controller.subscribe((e) => calls.push(`second ${e.kind}`));
    real.emitEvent({ kind: 'insert' });
    expect(calls).toEqual(['first insert NOT_CONNECTED', 'second insert']);
    expect(late).not.toHaveBeenCalled();
    // The live pins have taken an event in before anyone hears of it, from either tester.
    const scan = { kind: 'static_measure' as const, payload: { pairs: [pair(0, 'LED_A', 1, 'LED_C')] } };
    demo.emitEvent(scan);
    expect(calls).toEqual(['first insert NOT_CONNECTED', 'second insert', 'first static_measure LED_A']);
    expect(late).toHaveBeenCalledWith(scan);
  });
});

describe('publishing the state', () => {
  const mech = (n: number) => ({
    kind: 'button_mech' as const,
    payload: { pairs: [{ pin_a: n % 4, state_a: 'BUT1' as const, pin_b: 4 + (n % 4), state_b: 'BUT1' as const, vdrop_ab: 0, vdrop_ba: n }] },
  });
  const afterTask = () => Promise.resolve();

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  async function started() {
    const { real, controller } = setup();
    const stop = controller.start();
    await vi.advanceTimersByTimeAsync(0); // the ports and the connection at start
    const states: DeviceState[] = [];
    const pins: string[][] = [];
    controller.subscribeState(() => states.push(controller.getSnapshot()));
    controller.livePins.subscribe(() => pins.push(controller.livePins.getPinStates()));
    return { real, controller, stop, states, pins };
  }

  it('a burst of key events reaches every listener at once and in order; the pins go out once, after it, on their own', async () => {
    const { real, controller, states, pins } = await started();
    const seen: number[] = [];
    controller.subscribe((e) => {
      if (e.kind === 'button_mech') seen.push(e.payload.pairs[0]!.vdrop_ba);
    });
    for (let n = 0; n < 50; n += 1) real.emitEvent(mech(n));
    expect(seen).toEqual(Array.from({ length: 50 }, (_, n) => n));
    // Anyone who reads the state has it at once; nothing is rendered yet.
    expect(controller.livePins.getResults().lastMech.map((p) => p.vdrop_ba)).toEqual([48, 49, 46, 47]);
    expect(pins).toHaveLength(0);
    await afterTask();
    expect(pins).toHaveLength(1);
    expect([pins[0]![0], pins[0]![4]]).toEqual(['BUT1', 'BUT1']);
    // The rest of the state was not published again for it.
    expect(states).toHaveLength(0);
  });

  it('a state publication takes the waiting pins along', async () => {
    const { real, controller, states, pins } = await started();
    // What the state listeners read as they hear of the state.
    const pinsSeen: string[][] = [];
    controller.subscribeState(() => pinsSeen.push(controller.livePins.getPinStates()));
    real.emitEvent(mech(1));
    real.emitState({ state: 'connecting', port: '/dev/ttyACM0' });
    expect(states).toHaveLength(1);
    expect(states[0]).toMatchObject({ connection: { state: 'connecting' } });
    expect(pins).toHaveLength(1);
    const published = controller.livePins.getPinStates();
    expect(published[1]).toBe('BUT1');
    expect(pinsSeen).toEqual([published]);
    await afterTask();
    expect(controller.livePins.getPinStates()).toBe(published);
    controller.actions.clearResults();
    expect(pins).toHaveLength(2);
    expect(controller.livePins.getPinStates().every((p) => p === 'NOT_CONNECTED')).toBe(true);
  });

  it('the tear-down stops the publication of the pins', async () => {
    const { real, stop, pins } = await started();
    real.emitEvent(mech(1));
    await afterTask();
    real.emitEvent(mech(2));
    stop();
    const { real: other, stop: stopOther, pins: otherPins } = await started();
    other.emitEvent(mech(1));
    stopOther();
    await afterTask();
    vi.advanceTimersByTime(10 * LIVE_PINS_INTERVAL_MS);
    expect(pins).toHaveLength(1);
    expect(otherPins).toHaveLength(0);
  });
});

describe('disconnect', () => {
  it('uses the demo while the demo is connected, whatever the port choice', async () => {
    const { real, demo, controller } = setup();
    controller.start();
    demo.emitState({ state: 'connected', info: connectedInfo('DEMO') });
    controller.actions.selectPort('/dev/ttyACM0');
    await controller.actions.disconnect();
    expect(demo.disconnect).toHaveBeenCalledTimes(1);
    expect(real.disconnect).not.toHaveBeenCalled();
  });

  it('uses the real backend for a real tester even in demo choice, and reports a failure', async () => {
    const { real, demo, controller } = setup();
    controller.start();
    real.emitState({ state: 'connected', info: connectedInfo('/dev/ttyACM0') });
    controller.actions.selectPort(DEMO_CHOICE);
    real.disconnect.mockRejectedValueOnce('joining the reader failed');
    await controller.actions.disconnect();
    expect(demo.disconnect).not.toHaveBeenCalled();
    expect(notification(controller)).toMatchObject({ message: 'Disconnect: joining the reader failed', severity: 'error' });
  });
});

describe('serial access', () => {
  async function refused(controller: DeviceController, real: FakeBackend) {
    real.connect.mockRejectedValueOnce(new ConnectError('permission denied', 'permission', true, '/dev/ttyACM0'));
    await controller.actions.connect();
  }

  it('a failed installation keeps the dialog open with the failure text', async () => {
    const install = vi.fn(async () => {
      throw 'pkexec: authentication dismissed';
    });
    const { real, controller } = setup(true, install);
    await refused(controller, real);
    const busy = controller.actions.fixSerialAccess();
    expect(controller.getState().serialAccess).toMatchObject({ busy: true, error: null });
    await busy;
    expect(controller.getState().serialAccess).toEqual({
      path: '/dev/ttyACM0',
      canFix: true,
      busy: false,
      error: 'pkexec: authentication dismissed',
    });
  });

  it('a successful installation closes the dialog, tells so and connects again', async () => {
    const { real, controller, install } = setup();
    await refused(controller, real);
    const seen = notificationsSeen(controller);
    await controller.actions.fixSerialAccess();
    expect(install).toHaveBeenCalledTimes(1);
    expect(controller.getState().serialAccess).toBeNull();
    expect(real.connect).toHaveBeenCalledTimes(2);
    expect(seen).toEqual(['Serial port access granted', 'Connected to /dev/ttyACM0 (firmware V1.2.0)']);
  });

  it('does nothing without a record', async () => {
    const { controller, install } = setup();
    await controller.actions.fixSerialAccess();
    expect(install).not.toHaveBeenCalled();
  });
});

describe('notifications', () => {
  it('each gets a new id; "Cannot list ports" on a failed listing', async () => {
    const { real, controller } = setup();
    real.listPorts.mockRejectedValueOnce('udev unavailable');
    await controller.actions.refreshPorts();
    const first = notification(controller)!;
    expect(first).toMatchObject({ message: 'Cannot list ports: udev unavailable', severity: 'error' });
    controller.notifications.notify('hello');
    expect(notification(controller)).toMatchObject({ id: first.id + 1, message: 'hello', severity: 'info' });
    controller.notifications.dismiss();
    expect(notification(controller)).toBeNull();
  });

  it('run names the failed operation with the failure text', async () => {
    const { controller } = setup();
    await controller.actions.run('Static scan', () => Promise.reject(new Error('demo device is not connected')));
    expect(notification(controller)?.message).toBe('Static scan: Error: demo device is not connected');
  });
});

describe('with the demo tester', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('connecting ends on "Connected to the demo device" after the outdated warning', async () => {
    const real = new FakeBackend();
    const demo = new DemoDevice();
    const controller = new DeviceController({ real, demo, isDesktop: true, installUdevRule: async () => null });
    controller.start();
    const seen = notificationsSeen(controller);
    const done = controller.actions.connectDemo();
    expect(controller.getState().selectedPort).toBe(DEMO_CHOICE);
    expect(controller.getState().connection).toEqual({ state: 'connecting', port: 'DEMO' });
    await vi.advanceTimersByTimeAsync(200);
    await done;
    expect(seen).toEqual([
      'This device is outdated and cannot be updated over USB. Contact Norvelix for a free update.',
      'Connected to the demo device',
    ]);
    expect(controller.isDemo).toBe(true);
    expect(controller.getState().firmware?.current).toEqual({ major: 1, minor: 1, patch: 0 });
    expect(real.connect).not.toHaveBeenCalled();
  });
});
