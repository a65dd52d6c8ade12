import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { ConnectorView, pinCentre } from './ConnectorView';

function pin(i: number): SVGGElement {
  const element = document.querySelector(`[data-pin="${i}"]`);
  if (!element) throw new Error(`pin ${i} not drawn`);
  return element as SVGGElement;
}

const circle = (i: number) => pin(i).querySelectorAll('circle')[pin(i).querySelectorAll('circle').length - 1]!;
const texts = (i: number) => [...pin(i).querySelectorAll('text')].map((t) => t.textContent);

describe('ConnectorView', () => {
  it('draws 25 pins in two rows on a 560 x 128 area', () => {
    render(<ConnectorView states={[]} />);
    const svg = screen.getByRole('img', { name: 'DB25 connector' });
    expect(svg.getAttribute('viewBox')).toBe('0 0 560 128');
    expect(svg.querySelectorAll('[data-pin]')).toHaveLength(25);
    expect([pinCentre(0), pinCentre(12), pinCentre(13), pinCentre(24)]).toEqual([
      { x: 40, y: 40 },
      { x: 520, y: 40 },
      { x: 60, y: 88 },
      { x: 500, y: 88 },
    ]);
    expect(circle(24).getAttribute('cx')).toBe('500');
  });

  it.each([
    ['LED_A', '#72FF54', 'A', 'filled'],
    ['LED_AC', '#72FF54', 'AC', 'filled'],
    ['SHORT', '#BCBCBC', 'S', 'filled'],
    ['COM', '#54B4FF', 'COM', 'filled'],
    ['BUT0', '#FFD354', 'B', 'ring'],
    ['BUT1', '#FFD354', 'B', 'filled'],
    ['TCH0', '#C77DFF', 'T', 'ring'],
    ['TCH1', '#C77DFF', 'T', 'filled'],
  ])('%s: colour %s, letter %s, %s', (state, colour, letter, drawn) => {
    render(<ConnectorView states={[state]} />);
    const c = circle(0);
    expect(c.getAttribute('stroke')).toBe(colour);
    expect(c.getAttribute('fill')).toBe(drawn === 'filled' ? colour : 'none');
    expect(c.getAttribute('stroke-width')).toBe(drawn === 'filled' ? '1.5' : '3');
    expect(texts(0)).toEqual(['0', letter]);
    const [index, mark] = pin(0).querySelectorAll('text');
    expect(index!.getAttribute('font-size')).toBe('11');
    expect(mark!.getAttribute('font-size')).toBe(letter.length === 1 ? '9' : '7');
    // Black on a filled pin; otherwise the index in the text colour and the letter in the state's.
    expect(index!.getAttribute('fill')).toBe(drawn === 'filled' ? '#000' : 'rgba(0, 0, 0, 0.87)');
    if (drawn === 'ring') expect(mark!.getAttribute('fill')).toBe(colour);
  });

  it('a missing entry and an unknown state name draw as not connected; the tooltip names the state', async () => {
    render(<ConnectorView states={['LED_A', 'WEIRD']} />);
    expect(texts(1)).toEqual(['1']);
    expect(texts(2)).toEqual(['2']);
    expect(circle(1).getAttribute('stroke-opacity')).toBe('0.5');
    expect(circle(1).getAttribute('fill')).toBe(circle(2).getAttribute('fill'));
    expect(pin(1).querySelector('text')!.getAttribute('font-size')).toBe('14');
    fireEvent.mouseOver(pin(1));
    expect((await screen.findByRole('tooltip')).textContent).toBe('Index 1 · DB25 pin 2 · WEIRD');
  });

  it('reports clicks only with onPinClick and rings the selected pins', () => {
    const onPinClick = vi.fn();
    const { rerender } = render(<ConnectorView states={[]} selected={[3]} onPinClick={onPinClick} />);
    fireEvent.click(pin(7));
    expect(onPinClick).toHaveBeenCalledWith(7);
    expect(pin(7).style.cursor).toBe('pointer');
    expect(pin(3).querySelectorAll('circle')).toHaveLength(2);
    expect(pin(4).querySelectorAll('circle')).toHaveLength(1);
    rerender(<ConnectorView states={[]} />);
    fireEvent.click(pin(7));
    expect(onPinClick).toHaveBeenCalledTimes(1);
    expect(pin(7).style.cursor).toBe('default');
  });
});
