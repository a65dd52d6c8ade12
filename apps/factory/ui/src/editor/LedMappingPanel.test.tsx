import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { MeasurePair } from '../api/types';
import type { Marker } from '../project/types';
import { led, pair } from './ledFixtures';
import { LedMappingPanel } from './LedMappingPanel';

function renderPanel(pairs: MeasurePair[], markers: Marker[], marker = markers[0]!) {
  const onAssign = vi.fn();
  render(<LedMappingPanel pairs={pairs} markers={markers} marker={marker} onAssign={onAssign} />);
  return onAssign;
}

const pin = (i: number) => document.querySelector(`[data-pin="${i}"]`)!;

describe('LedMappingPanel', () => {
  it('with LED pairs 0-1 and 1-2: pin 1 assigns nothing, pin 0 assigns 0-1, pin 2 assigns 1-2', () => {
    const onAssign = renderPanel([pair(0, 1), pair(2, 1)], [led('a', 'PWR')]);
    expect(screen.getByText('Map LED “PWR”')).toBeTruthy();
    fireEvent.click(pin(1));
    expect(onAssign).not.toHaveBeenCalled();
    fireEvent.click(pin(0));
    expect(onAssign).toHaveBeenLastCalledWith(0, 1);
    fireEvent.click(pin(2));
    expect(onAssign).toHaveBeenLastCalledWith(1, 2);
    fireEvent.click(pin(7));
    expect(onAssign).toHaveBeenCalledTimes(2);
  });

  it('offers only LED pairs of two different valid pins', () => {
    const onAssign = renderPanel([pair(24, 25), pair(3, 3), pair(20, 21, 'SHORT', 'SHORT'), pair(5, 4)], [led('a', 'L1')]);
    const chips = screen.getAllByRole('button').map((b) => b.textContent);
    expect(chips).toEqual(['5-6']);
    fireEvent.click(pin(3));
    expect(onAssign).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: '5-6' }));
    expect(onAssign).toHaveBeenCalledWith(4, 5);
  });

  it('names the owner of a pair held by another LED, rings the marker’s own pins, fills its own chip', () => {
    const markers = [led('a', 'PWR', [1, 0]), led('b', 'ERR', [22, 23]), led('c', 'ERR2', [22, 23])];
    renderPanel([pair(0, 1), pair(22, 23), pair(10, 11)], markers);
    const own = screen.getByRole('button', { name: '1-2' });
    expect(own.className).toContain('MuiChip-filled');
    expect(screen.getByRole('button', { name: '23-24 · ERR2' }).className).toContain('MuiChip-outlined');
    expect(screen.getByRole('button', { name: '11-12' }).className).toContain('MuiChip-outlined');
    // The ring of a selected pin has radius 20.
    const ringed = [...document.querySelectorAll('[data-pin]')].filter((g) => g.querySelector('circle[r="20"]'));
    expect(ringed.map((g) => g.getAttribute('data-pin'))).toEqual(['0', '1']);
  });

  it('a chip of a pair held by another marker of the same name is filled', () => {
    renderPanel([pair(0, 1)], [led('a', 'L'), led('b', 'L', [0, 1])]);
    expect(screen.getByRole('button', { name: '1-2' }).className).toContain('MuiChip-filled');
  });

  it.each([
    [[], 'Scan the static reference first (needs a connected tester with a good keypad inserted).'],
    [[pair(20, 21, 'SHORT', 'SHORT')], 'The static scan found no LED pairs.'],
  ])('%j: %s', (pairs, text) => {
    renderPanel(pairs, [led('a', 'PWR')]);
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryByRole('img', { name: 'DB25 connector' })).toBeNull();
  });
});
