// Where the membrane picture is drawn on the marker canvas, and how a pointer maps onto it.
import { clamp } from '../util/clamp';

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export const EMPTY_RECT: Rect = { left: 0, top: 0, width: 0, height: 0 };

/** Movement in px (straight-line) from the press point before a marker starts to follow the pointer. */
export const DRAG_THRESHOLD_PX = 3;

function positive(value: number): boolean {
  return Number.isFinite(value) && value > 0;
}

/**
 * The picture (w × h) shown whole and centred in a canvas of W × H. Any size that is not a
 * positive number gives the empty rectangle.
 */
export function fitRect(canvasWidth: number, canvasHeight: number, imageWidth: number, imageHeight: number): Rect {
  if (![canvasWidth, canvasHeight, imageWidth, imageHeight].every(positive)) return EMPTY_RECT;
  const scale = Math.min(canvasWidth / imageWidth, canvasHeight / imageHeight);
  const width = imageWidth * scale;
  const height = imageHeight * scale;
  return { left: (canvasWidth - width) / 2, top: (canvasHeight - height) / 2, width, height };
}

export function isEmptyRect(rect: Rect): boolean {
  return !(positive(rect.width) && positive(rect.height));
}

/**
 * The picture fractions of a pointer at (clientX, clientY) for a canvas whose top-left corner is
 * at (canvasLeft, canvasTop). A point beside the picture lands on its nearest edge. The empty
 * rectangle has no points: null.
 */
export function pointToFraction(
  clientX: number,
  clientY: number,
  canvasLeft: number,
  canvasTop: number,
  rect: Rect,
): { x: number; y: number } | null {
  if (isEmptyRect(rect)) return null;
  const x = (clientX - canvasLeft - rect.left) / rect.width;
  const y = (clientY - canvasTop - rect.top) / rect.height;
  if (!Number.isFinite(x) || !Number.isFinite(y)) return null;
  return { x: clamp(x, 0, 1), y: clamp(y, 0, 1) };
}

/** True once the pointer has moved at least the drag threshold away from the press point. */
export function beyondDragThreshold(fromX: number, fromY: number, toX: number, toY: number): boolean {
  return Math.hypot(toX - fromX, toY - fromY) >= DRAG_THRESHOLD_PX;
}
