import { describe, expect, it } from 'vitest';
import { ConnectError, failureMessage, failureText, toConnectError } from './errors';

describe('toConnectError', () => {
  it('keeps kind, path and can_fix of the backend object', () => {
    const e = toConnectError({
      can_fix: true,
      kind: 'permission',
      message: 'permission denied: /dev/ttyACM0',
      path: '/dev/ttyACM0',
    });
    expect(e).toBeInstanceOf(ConnectError);
    expect(e).toMatchObject({
      name: 'ConnectError',
      kind: 'permission',
      path: '/dev/ttyACM0',
      can_fix: true,
      message: 'permission denied: /dev/ttyACM0',
    });
    expect(String(e)).toBe('permission denied: /dev/ttyACM0');
  });

  it('leaves path out when the backend sent none', () => {
    const e = toConnectError({ can_fix: false, kind: 'not_found', message: 'no KX40B found' });
    expect(e.kind).toBe('not_found');
    expect('path' in e).toBe(false);
    expect(e.can_fix).toBe(false);
  });

  it('returns a ConnectError unchanged', () => {
    const original = new ConnectError('busy', 'other', false);
    expect(toConnectError(original)).toBe(original);
  });

  it.each([
    ['a plain text', 'invalid args `port` for command `connect`: invalid type', 'invalid args `port` for command `connect`: invalid type'],
    ['an object without kind', { message: 'odd' }, 'odd'],
    ['an object whose kind is not a text', { message: 'odd', kind: 3 }, 'odd'],
    ['a number', 42, '42'],
    ['null', null, 'null'],
  ])('turns %s into kind "other"', (_name, value, text) => {
    const e = toConnectError(value);
    expect(e.kind).toBe('other');
    expect(e.can_fix).toBe(false);
    expect(e.path).toBeUndefined();
    expect(e.message).toBe(text);
    expect(`${e}`).toBe(text);
  });
});

describe('failure texts', () => {
  it.each([
    ['a backend text', 'device is not connected', 'device is not connected', 'device is not connected'],
    ['a ConnectError', new ConnectError('port busy', 'other', false), 'port busy', 'port busy'],
    ['an error raised in the UI', new Error('demo device is not connected'), 'Error: demo device is not connected', 'demo device is not connected'],
  ])('%s', (_name, value, text, message) => {
    expect(failureText(value)).toBe(text);
    expect(failureMessage(value)).toBe(message);
  });
});
