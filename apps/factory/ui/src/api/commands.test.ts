import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../test/fakeShell';
import { FakeBackend } from '../test/fakeBackend';
import { backendMethods, realBackend, type BackendMethod } from './backend';
import { commandApi } from './commands';
import { ConnectError } from './errors';
import { onConnectionState, onDeviceError, onDeviceEvent, onFwUpdate } from './events';

let shell: ReturnType<typeof installFakeShell>;

beforeEach(() => {
  shell = installFakeShell();
});

describe('commandApi', () => {
  const cases: [string, () => Promise<unknown>, string, object][] = [
    ['listPorts', () => commandApi.listPorts(), 'list_ports', {}],
    ['connect with a path', () => commandApi.connect('/dev/ttyACM0'), 'connect', { port: '/dev/ttyACM0' }],
    ['connect without a path', () => commandApi.connect(), 'connect', { port: null }],
    ['connect with null', () => commandApi.connect(null), 'connect', { port: null }],
    ['connect with an empty path', () => commandApi.connect(''), 'connect', { port: '' }],
    ['installUdevRule', () => commandApi.installUdevRule(), 'install_udev_rule', {}],
    ['disconnect', () => commandApi.disconnect(), 'disconnect', {}],
    ['getConnection', () => commandApi.getConnection(), 'get_connection', {}],
    ['ping', () => commandApi.ping(), 'ping', {}],
    ['setConfig', () => commandApi.setConfig(64, 100), 'set_config', { sensitivity: 64, buzzer: 100 }],
    ['detectInsert', () => commandApi.detectInsert(), 'detect_insert', {}],
    ['detectRemove', () => commandApi.detectRemove(), 'detect_remove', {}],
    ['mesStatic', () => commandApi.mesStatic(), 'mes_static', {}],
    ['mesButtonMech', () => commandApi.mesButtonMech(), 'mes_button_mech', {}],
    ['mesButtonCap', () => commandApi.mesButtonCap([3, 7, 3]), 'mes_button_cap', { pins: [3, 7, 3] }],
    ['buzErr', () => commandApi.buzErr(), 'buz_err', {}],
    ['buzOk', () => commandApi.buzOk(), 'buz_ok', {}],
    ['idle', () => commandApi.idle(), 'idle', {}],
    ['saveTextFile', () => commandApi.saveTextFile('/tmp/a.json', '{}'), 'save_text_file', { path: '/tmp/a.json', contents: '{}' }],
    ['readTextFile', () => commandApi.readTextFile('/tmp/a.json'), 'read_text_file', { path: '/tmp/a.json' }],
    ['appendTextFile', () => commandApi.appendTextFile('/tmp/s.csv', 'a;b\n'), 'append_text_file', { path: '/tmp/s.csv', contents: 'a;b\n' }],
    ['readFileBase64', () => commandApi.readFileBase64('/tmp/k.png'), 'read_file_base64', { path: '/tmp/k.png' }],
    ['firmwareInfo', () => commandApi.firmwareInfo(), 'firmware_info', {}],
    ['updateFirmware', () => commandApi.updateFirmware(), 'update_firmware', {}],
  ];

  it.each(cases)('%s calls its command with its arguments object', async (_name, call, command, args) => {
    const reply = { marker: command };
    shell.invoke.mockResolvedValueOnce(reply);
    await expect(call()).resolves.toBe(reply);
    expect(shell.invoke).toHaveBeenCalledTimes(1);
    expect(shell.invoke.mock.calls[0]![0]).toBe(command);
    expect(shell.invoke.mock.calls[0]![1]).toStrictEqual(args);
  });

  it('every wrapper has a case above', () => {
    const tested = new Set(cases.map(([name]) => name.split(' ')[0]));
    expect(Object.keys(commandApi).filter((name) => !tested.has(name))).toEqual([]);
  });

  it('hands back other commands\' failure texts unchanged', async () => {
    shell.invoke.mockRejectedValueOnce('device is not connected');
    await expect(commandApi.mesStatic()).rejects.toBe('device is not connected');
  });

  it('converts a connect failure object into a ConnectError', async () => {
    shell.invoke.mockRejectedValueOnce({ can_fix: true, kind: 'permission', message: 'denied', path: '/dev/ttyACM0' });
    const error = await commandApi.connect().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ConnectError);
    expect(error).toMatchObject({ kind: 'permission', path: '/dev/ttyACM0', can_fix: true, message: 'denied' });
  });

  it('converts a plain-text connect failure into kind "other"', async () => {
    shell.invoke.mockRejectedValueOnce('invalid args `port` for command `connect`: bad');
    const error = await commandApi.connect(5 as unknown as string).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ConnectError);
    expect(error).toMatchObject({ kind: 'other', can_fix: false });
    expect(String(error)).toBe('invalid args `port` for command `connect`: bad');
  });

  it('fails without the desktop shell', async () => {
    delete window.__SHELL__;
    await expect(commandApi.listPorts()).rejects.toThrow('the desktop shell is not available');
    await expect(commandApi.connect()).rejects.toBeInstanceOf(ConnectError);
  });
});

describe('subscriptions', () => {
  it.each([
    ['onDeviceEvent', onDeviceEvent, 'device-event', { kind: 'static_measure', payload: { pairs: [] } }],
    ['onConnectionState', onConnectionState, 'connection-state', { state: 'disconnected', reason: 'gone' }],
    ['onDeviceError', onDeviceError, 'device-error', { message: 'CRC mismatch' }],
    ['onFwUpdate', onFwUpdate, 'fw-update', { phase: 'flashing', progress: 0.5 }],
  ] as const)('%s passes the payload alone', async (_name, subscribe, event, payload) => {
    const listener = vi.fn();
    const unlisten = await (subscribe as (l: (p: unknown) => void) => Promise<() => void>)(listener);
    shell.emit(event, payload);
    expect(listener).toHaveBeenCalledWith(payload);
    unlisten();
    shell.emit(event, payload);
    expect(listener).toHaveBeenCalledTimes(1);
  });

  it('realBackend subscribes to the same events', async () => {
    const listener = vi.fn();
    await realBackend.onDeviceEvent(listener);
    await realBackend.onConnectionState(listener);
    expect(shell.listenerCount('device-event')).toBe(1);
    expect(shell.listenerCount('connection-state')).toBe(1);
  });
});

describe('realBackend', () => {
  // Each backend method and what it must send on the desktop: a command with its arguments
  // object, or a subscription to an event.
  const routes: [BackendMethod, unknown[], { command: string; args: object } | { event: string }][] = [
    ['listPorts', [], { command: 'list_ports', args: {} }],
    ['connect', ['/dev/ttyACM3'], { command: 'connect', args: { port: '/dev/ttyACM3' } }],
    ['disconnect', [], { command: 'disconnect', args: {} }],
    ['getConnection', [], { command: 'get_connection', args: {} }],
    ['ping', [], { command: 'ping', args: {} }],
    ['setConfig', [10, 20], { command: 'set_config', args: { sensitivity: 10, buzzer: 20 } }],
    ['detectInsert', [], { command: 'detect_insert', args: {} }],
    ['detectRemove', [], { command: 'detect_remove', args: {} }],
    ['mesStatic', [], { command: 'mes_static', args: {} }],
    ['mesButtonMech', [], { command: 'mes_button_mech', args: {} }],
    ['mesButtonCap', [[1, 2]], { command: 'mes_button_cap', args: { pins: [1, 2] } }],
    ['buzErr', [], { command: 'buz_err', args: {} }],
    ['buzOk', [], { command: 'buz_ok', args: {} }],
    ['idle', [], { command: 'idle', args: {} }],
    ['firmwareInfo', [], { command: 'firmware_info', args: {} }],
    ['updateFirmware', [], { command: 'update_firmware', args: {} }],
    ['onDeviceEvent', [() => {}], { event: 'device-event' }],
    ['onConnectionState', [() => {}], { event: 'connection-state' }],
    ['onDeviceError', [() => {}], { event: 'device-error' }],
    ['onFwUpdate', [() => {}], { event: 'fw-update' }],
  ];

  it.each(routes)('%s reaches its command or event', async (method, args, target) => {
    const reply = { marker: method };
    shell.invoke.mockResolvedValueOnce(reply);
    const call = realBackend[method] as (...a: unknown[]) => Promise<unknown>;
    const result = await call(...args);
    if ('command' in target) {
      expect(result).toBe(reply);
      expect(shell.invoke.mock.calls).toEqual([[target.command, target.args]]);
    } else {
      expect(shell.invoke).not.toHaveBeenCalled();
      expect(shell.listenerCount(target.event)).toBe(1);
    }
  });

  it('has exactly the methods of the table, each with a case above', () => {
    expect(Object.keys(realBackend).sort()).toEqual([...backendMethods].sort());
    expect(routes.map(([method]) => method).sort()).toEqual([...backendMethods].sort());
  });

  it('the table holds every method a backend implements', () => {
    // The fake implements the whole interface, each method a spy: a method declared there and
    // missing from the table would reach neither the real backend nor the queue.
    const fake = new FakeBackend();
    const declared = Object.entries(fake)
      .filter(([, value]) => vi.isMockFunction(value))
      .map(([name]) => name);
    expect(declared.length).toBeGreaterThan(0);
    expect(declared.filter((name) => !backendMethods.includes(name as BackendMethod))).toEqual([]);
    expect(backendMethods.filter((name) => !declared.includes(name))).toEqual([]);
  });
});
