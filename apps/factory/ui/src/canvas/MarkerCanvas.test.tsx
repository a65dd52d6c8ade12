import { ThemeProvider } from '@mui/material/styles';
import { fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { buildTheme } from '../frame/theme';
import type { Marker, ProjectImage } from '../project/types';
import { MarkerCanvas, type CanvasMode, type MarkerCanvasProps } from './MarkerCanvas';
import { seams } from './seams';

// A 400 × 200 canvas shows a square picture at left 100, top 0, 200 × 200.
const IMAGE: ProjectImage = { dataUrl: 'data:image/png;base64,AAAA', width: 100, height: 100 };
const KEY: Marker = { id: 'k1', kind: 'button', name: 'K1', x: 0.5, y: 0.5, contact: null };
const LED: Marker = { id: 'l1', kind: 'led', name: 'PWR', x: 0.25, y: 0.25, contact: null };

let canvasSize = { width: 400, height: 200 };

beforeEach(() => {
  canvasSize = { width: 400, height: 200 };
  vi.spyOn(seams, 'observeSize').mockImplementation((_, onSize) => {
    onSize(canvasSize);
    return () => {};
  });
  // jsdom has no pointer capture.
  const captured = new Set<number>();
  Element.prototype.setPointerCapture = vi.fn((id: number) => void captured.add(id));
  Element.prototype.hasPointerCapture = vi.fn((id: number) => captured.has(id));
  Element.prototype.releasePointerCapture = vi.fn((id: number) => void captured.delete(id));
});

function renderCanvas(mode: CanvasMode, props: Partial<MarkerCanvasProps> = {}) {
  const handlers = { onAdd: vi.fn(), onMove: vi.fn(), onSelect: vi.fn() };
  render(<MarkerCanvas image={IMAGE} markers={[KEY, LED]} mode={mode} {...handlers} {...props} />);
  return { ...handlers, canvas: screen.getByTestId('marker-canvas') };
}

const marker = (id: string) => document.querySelector<HTMLElement>(`[data-marker="${id}"]`)!;
const press = (el: Element, x: number, y: number) => fireEvent.pointerDown(el, { clientX: x, clientY: y, pointerId: 1 });
const move = (el: Element, x: number, y: number) => fireEvent.pointerMove(el, { clientX: x, clientY: y, pointerId: 1 });

describe('MarkerCanvas', () => {
  it('places markers on the fitted picture', () => {
    renderCanvas('select');
    expect(marker('k1').style.left).toBe('200px');
    expect(marker('k1').style.top).toBe('100px');
    expect(marker('l1').style.left).toBe('150px');
    expect(marker('l1').style.top).toBe('50px');
  });

  it.each([
    ['add-button', 'in the margin left of the picture adds at x = 0', 40, 150, [0, 0.75]],
    ['add-led', 'on the picture adds at the pressed point', 250, 50, [0.75, 0.25]],
  ] as const)('%s: a press %s', (mode, _, x, y, point) => {
    const { canvas, onAdd, onSelect } = renderCanvas(mode);
    press(canvas, x, y);
    expect(onAdd).toHaveBeenCalledWith(...point);
    expect(onSelect).not.toHaveBeenCalled();
  });

  it.each([
    ['an empty canvas', { width: 0, height: 0 }, IMAGE, 'add-button'],
    ['an empty canvas', { width: 0, height: 0 }, IMAGE, 'select'],
    ['a picture of size 0', { width: 400, height: 200 }, { ...IMAGE, width: 0 }, 'add-led'],
  ] as const)('%s takes no clicks (%s)', (_, size, image, mode) => {
    canvasSize = size;
    const { canvas, onAdd, onSelect } = renderCanvas(mode as CanvasMode, { image });
    press(canvas, 10, 10);
    expect(onAdd).not.toHaveBeenCalled();
    expect(onSelect).not.toHaveBeenCalled();
    expect(canvas.querySelector('img')).toBeNull();
  });

  it('select: a press beside the markers clears the selection', () => {
    const { canvas, onSelect } = renderCanvas('select', { selectedId: 'k1' });
    press(canvas, 120, 190);
    expect(onSelect).toHaveBeenCalledWith(null);
  });

  it('a press on a marker is the marker’s alone: it selects and adds nothing', () => {
    const { onAdd, onSelect } = renderCanvas('add-button');
    press(marker('k1'), 200, 100);
    expect(onSelect).toHaveBeenCalledWith('k1');
    expect(onAdd).not.toHaveBeenCalled();
  });

  it('a drag follows the pointer only from 3 px on, captured by the marker', () => {
    const { onMove, onSelect } = renderCanvas('select');
    const key = marker('k1');
    press(key, 200, 100);
    expect(onSelect).toHaveBeenCalledWith('k1');
    expect(key.setPointerCapture).toHaveBeenCalledWith(1);
    move(key, 202, 100);
    move(key, 201.5, 101.5); // 2.1 px
    expect(onMove).not.toHaveBeenCalled();
    move(key, 203, 100);
    expect(onMove).toHaveBeenLastCalledWith('k1', 0.515, 0.5);
    // From then on it follows every movement, also back inside 3 px.
    move(key, 201, 100);
    expect(onMove).toHaveBeenLastCalledWith('k1', 0.505, 0.5);
    fireEvent.pointerUp(key, { clientX: 201, clientY: 100, pointerId: 1 });
    expect(key.releasePointerCapture).toHaveBeenCalledWith(1);
    move(key, 260, 100);
    expect(onMove).toHaveBeenCalledTimes(2);
  });

  it('a press and release without 3 px of movement only selects', () => {
    const { onMove, onSelect } = renderCanvas('add-led');
    const led = marker('l1');
    press(led, 150, 50);
    move(led, 152, 50);
    fireEvent.pointerUp(led, { clientX: 152, clientY: 50, pointerId: 1 });
    expect(onSelect).toHaveBeenCalledWith('l1');
    expect(onMove).not.toHaveBeenCalled();
  });

  it('a cancelled pointer ends the drag', () => {
    const { onMove } = renderCanvas('select');
    const key = marker('k1');
    press(key, 200, 100);
    fireEvent.pointerCancel(key, { pointerId: 1 });
    move(key, 230, 100);
    expect(onMove).not.toHaveBeenCalled();
  });

  it('view: a press on a marker selects it and cannot move it; a press beside changes nothing', () => {
    const { canvas, onMove, onSelect, onAdd } = renderCanvas('view');
    const key = marker('k1');
    press(key, 200, 100);
    expect(onSelect).toHaveBeenCalledWith('k1');
    expect(key.setPointerCapture).not.toHaveBeenCalled();
    move(key, 240, 100);
    expect(onMove).not.toHaveBeenCalled();
    onSelect.mockClear();
    press(canvas, 120, 190);
    expect(onSelect).not.toHaveBeenCalled();
    expect(onAdd).not.toHaveBeenCalled();
  });

  it('shows each marker’s status, the selected and the highlighted one above the others', () => {
    renderCanvas('view', { statuses: { k1: 'ok' }, selectedId: 'l1', highlightedId: 'k1' });
    expect(marker('k1').dataset.status).toBe('ok');
    expect(marker('l1').dataset.status).toBe('pending');
    expect(marker('k1').dataset.highlighted).toBe('true');
    expect(marker('l1').style.zIndex).toBe('2');
    expect(marker('k1').style.zIndex).toBe('2');
    expect(marker('k1').title).toBe('K1');
  });

  it('without a picture offers the loading and shows no markers', () => {
    const onLoadImage = vi.fn();
    renderCanvas('select', { image: null, onLoadImage });
    expect(screen.getByText('No membrane image')).toBeTruthy();
    expect(marker('k1')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Load image…' }));
    expect(onLoadImage).toHaveBeenCalled();
  });

  it('without a loading handler shows no button', () => {
    renderCanvas('view', { image: null });
    expect(screen.queryByRole('button')).toBeNull();
  });
});

/** The channels of a CSS rgb()/rgba() colour as the page reports it, alpha last. */
function channels(colour: string): [number, number, number, number] {
  const [r, g, b, a = 1] = colour.match(/[\d.]+/g)!.map(Number);
  return [r!, g!, b!, a];
}

/** WCAG contrast of an opaque foreground on an opaque background. */
function contrast(fg: readonly number[], bg: readonly number[]): number {
  const luminance = (c: readonly number[]) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
  };
  const [hi, lo] = [luminance(fg), luminance(bg)].sort((x, y) => y - x);
  return (hi! + 0.05) / (lo! + 0.05);
}

describe('muted markers (discovery, reference scan)', () => {
  it.each(['light', 'dark'] as const)('name readable on its fill in the %s mode', (mode) => {
    render(
      <ThemeProvider theme={buildTheme(mode)}>
        <MarkerCanvas image={IMAGE} markers={[KEY, LED]} mode="view" statuses={{ k1: 'muted', l1: 'muted' }} />
      </ThemeProvider>,
    );
    for (const id of ['k1', 'l1']) {
      const fill = channels(marker(id).style.backgroundColor);
      const text = channels(marker(id).style.color);
      // The marker lies on the picture: only an opaque fill gives the name the same ground everywhere.
      expect(fill[3]).toBe(1);
      const seen = text.slice(0, 3).map((v, i) => v * text[3] + fill[i]! * (1 - text[3]));
      expect(contrast(seen, fill)).toBeGreaterThanOrEqual(4.5);
      // Still the muted look: a grey fill, not one of the status colours.
      expect(Math.max(...fill.slice(0, 3)) - Math.min(...fill.slice(0, 3))).toBeLessThan(16);
    }
  });
});
