import { describe, expect, it } from 'vitest';
import { beyondDragThreshold, EMPTY_RECT, fitRect, pointToFraction } from './geometry';

describe('fitRect', () => {
  it.each([
    // canvas W × H, picture w × h → left, top, width, height
    ['wider canvas: centred across', [400, 200, 100, 100], { left: 100, top: 0, width: 200, height: 200 }],
    ['taller canvas: centred down', [200, 400, 100, 50], { left: 0, top: 150, width: 200, height: 100 }],
    ['same ratio fills it', [640, 880, 320, 440], { left: 0, top: 0, width: 640, height: 880 }],
  ] as const)('%s', (_, [W, H, w, h], rect) => {
    expect(fitRect(W, H, w, h)).toEqual(rect);
  });

  it.each([
    [0, 200, 100, 100],
    [400, 0, 100, 100],
    [400, 200, 0, 100],
    [400, 200, 100, -5],
    [400, 200, Number.NaN, 100],
    [Number.POSITIVE_INFINITY, 200, 100, 100],
  ])('is empty for %d × %d with a %d × %d picture', (W, H, w, h) => {
    expect(fitRect(W, H, w, h)).toEqual(EMPTY_RECT);
  });
});

describe('pointToFraction', () => {
  const rect = { left: 100, top: 0, width: 200, height: 200 };

  it.each([
    ['the centre', 200, 100, { x: 0.5, y: 0.5 }],
    ['the margin left of the picture lands on its left edge', 40, 50, { x: 0, y: 0.25 }],
    ['beyond the bottom right corner', 900, 900, { x: 1, y: 1 }],
  ])('%s', (_, clientX, clientY, point) => {
    expect(pointToFraction(clientX, clientY, 0, 0, rect)).toEqual(point);
  });

  it('counts from the canvas corner on the page', () => {
    expect(pointToFraction(260, 150, 10, 50, rect)).toEqual({ x: 0.75, y: 0.5 });
  });

  it('gives no point on the empty rectangle', () => {
    expect(pointToFraction(10, 10, 0, 0, EMPTY_RECT)).toBeNull();
  });
});

describe('beyondDragThreshold', () => {
  it.each([
    [2, 0, false],
    [2, 2, false], // 2.83 px
    [3, 0, true],
    [0, -3, true],
    [2.2, 2.2, true], // 3.11 px
  ])('a move of (%d, %d) → %s', (dx, dy, beyond) => {
    expect(beyondDragThreshold(10, 10, 10 + dx, 10 + dy)).toBe(beyond);
  });
});
