import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Notification, Severity } from './notifications';
import { NotificationSnackbar } from './NotificationSnackbar';

const note = (id: number, severity: Severity, message = `note ${id}`): Notification => ({ id, message, severity });

describe('NotificationSnackbar', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it.each<[Severity, number]>([
    ['error', 8000],
    ['warning', 4000],
    ['success', 4000],
    ['info', 4000],
  ])('a notification of severity %s closes after %i ms', (severity, shown) => {
    const onClose = vi.fn();
    render(<NotificationSnackbar notification={note(1, severity)} onClose={onClose} />);
    expect(screen.getByRole('alert').textContent).toBe('note 1');
    act(() => vi.advanceTimersByTime(shown - 1));
    expect(onClose).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('a new notification replaces the shown one and gets its full time again', () => {
    const onClose = vi.fn();
    const { rerender } = render(<NotificationSnackbar notification={note(1, 'info', 'first')} onClose={onClose} />);
    act(() => vi.advanceTimersByTime(3000));
    rerender(<NotificationSnackbar notification={note(2, 'info', 'second')} onClose={onClose} />);
    expect(screen.getByRole('alert').textContent).toBe('second');
    expect(screen.queryByText('first')).toBeNull();
    act(() => vi.advanceTimersByTime(3999));
    expect(onClose).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('closes on its close button and on Escape; nothing is shown without a notification', () => {
    const onClose = vi.fn();
    const { rerender, container } = render(<NotificationSnackbar notification={note(1, 'error')} onClose={onClose} />);
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(2);
    rerender(<NotificationSnackbar notification={null} onClose={onClose} />);
    expect(container.textContent).toBe('');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each<[string, (alert: HTMLElement) => void, (alert: HTMLElement) => void]>([
    ['the pointer is over it', (a) => fireEvent.mouseEnter(a.parentElement!), (a) => fireEvent.mouseLeave(a.parentElement!)],
    ['the window is not focused', () => fireEvent.blur(window), () => fireEvent.focus(window)],
  ])('stands still while %s and resumes with half its display time', (_name, pause, resume) => {
    const onClose = vi.fn();
    render(<NotificationSnackbar notification={note(1, 'error')} onClose={onClose} />);
    const alert = screen.getByRole('alert');
    act(() => vi.advanceTimersByTime(7000));
    act(() => pause(alert));
    act(() => vi.advanceTimersByTime(60_000));
    expect(onClose).not.toHaveBeenCalled();
    act(() => resume(alert));
    act(() => vi.advanceTimersByTime(3999));
    expect(onClose).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
