// The UI's error type for a failed connect, and the text forms of failures shown to the operator.

export type ConnectErrorKind = 'permission' | 'not_found' | 'other';

export class ConnectError extends Error {
  override name = 'ConnectError';
  readonly kind: string;
  declare readonly path?: string;
  readonly can_fix: boolean;

  constructor(message: string, kind: string, can_fix: boolean, path?: string) {
    super(message);
    this.kind = kind;
    this.can_fix = can_fix;
    if (path !== undefined) this.path = path;
  }

  // The operator sees the backend's text alone, without the type's name in front.
  override toString(): string {
    return this.message;
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

/** Converts a rejection of the connect command into a ConnectError. */
export function toConnectError(value: unknown): ConnectError {
  if (value instanceof ConnectError) return value;
  if (isRecord(value) && typeof value.message === 'string' && typeof value.kind === 'string') {
    const path = typeof value.path === 'string' ? value.path : undefined;
    return new ConnectError(value.message, value.kind, value.can_fix === true, path);
  }
  return new ConnectError(textOf(value), 'other', false);
}

function textOf(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return `Error: ${value.message}`;
  if (isRecord(value) && typeof value.message === 'string') return value.message;
  if (isRecord(value)) {
    try {
      return JSON.stringify(value);
    } catch {
      return String(value);
    }
  }
  return String(value);
}

/**
 * The text form of a failure: a backend text as it came, a ConnectError's message alone, and
 * "Error: {message}" for an error raised inside the UI.
 */
export function failureText(error: unknown): string {
  if (error instanceof ConnectError) return error.message;
  return textOf(error);
}

/** The message of a failure: like failureText, but an error raised in the UI gives its message alone. */
export function failureMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  return textOf(error);
}
