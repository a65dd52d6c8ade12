// Where the tour's spotlight and card go. Pure geometry, so it is tested without a layout engine.
import { clamp } from '../util/clamp';
import type { Placement } from './steps';

export interface Box {
  top: number;
  left: number;
  width: number;
  height: number;
}

export interface Size {
  width: number;
  height: number;
}

export const TARGET_MARGIN_PX = 6;
export const CARD_GAP_PX = 12;
export const CARD_WIDTH_PX = 340;
/** The corner radius of the lit boxes. */
export const SPOT_RADIUS_PX = 16;

/** The target's box grown by the margin; null when it has no size (hidden or not laid out). */
export function tourTargetBox(rect: Box | null): Box | null {
  if (!rect || (rect.width === 0 && rect.height === 0)) return null;
  return {
    top: rect.top - TARGET_MARGIN_PX,
    left: rect.left - TARGET_MARGIN_PX,
    width: rect.width + 2 * TARGET_MARGIN_PX,
    height: rect.height + 2 * TARGET_MARGIN_PX,
  };
}

export function sameBox(a: Box | null, b: Box | null): boolean {
  if (a === null || b === null) return a === b;
  return a.top === b.top && a.left === b.left && a.width === b.width && a.height === b.height;
}

const OPPOSITE: Record<Placement, Placement> = { top: 'bottom', bottom: 'top', left: 'right', right: 'left' };

function fits(side: Placement, box: Box, card: Size, view: Size): boolean {
  switch (side) {
    case 'top':
      return box.top - CARD_GAP_PX - card.height >= CARD_GAP_PX;
    case 'bottom':
      return box.top + box.height + CARD_GAP_PX + card.height <= view.height - CARD_GAP_PX;
    case 'left':
      return box.left - CARD_GAP_PX - card.width >= CARD_GAP_PX;
    case 'right':
      return box.left + box.width + CARD_GAP_PX + card.width <= view.width - CARD_GAP_PX;
  }
}

// A card larger than the window keeps its top-left corner in view.
const keepInside = (value: number, low: number, high: number) => clamp(value, low, Math.max(low, high));

const overlaps = (a: Box, b: Box) =>
  a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height && b.top < a.top + a.height;

/**
 * Slides the card along its side (across for "top" and "bottom", up or down for "left" and
 * "right") so that it covers none of `clear`, to the free place nearest to where it is; it stays
 * where it is when there is none.
 */
function keepClear(at: { top: number; left: number }, side: Placement, card: Size, view: Size, clear: readonly Box[]) {
  const rect = (p: { top: number; left: number }): Box => ({ ...p, ...card });
  if (!clear.some((c) => overlaps(rect(at), c))) return at;
  const across = side === 'top' || side === 'bottom';
  const candidates = clear.flatMap((c) =>
    across
      ? [c.left - CARD_GAP_PX - card.width, c.left + c.width + CARD_GAP_PX].map((left) => ({ top: at.top, left }))
      : [c.top - CARD_GAP_PX - card.height, c.top + c.height + CARD_GAP_PX].map((top) => ({ top, left: at.left })),
  );
  const inside = (p: { top: number; left: number }) =>
    p.left >= CARD_GAP_PX &&
    p.left + card.width <= view.width - CARD_GAP_PX &&
    p.top >= CARD_GAP_PX &&
    p.top + card.height <= view.height - CARD_GAP_PX;
  const distance = (p: { top: number; left: number }) => Math.abs(p.top - at.top) + Math.abs(p.left - at.left);
  const free = candidates.filter((p) => inside(p) && !clear.some((c) => overlaps(rect(p), c)));
  return free.sort((a, b) => distance(a) - distance(b))[0] ?? at;
}

/**
 * The card's top-left corner: beside the box on the wanted side, flipped to the opposite side
 * when it does not fit there, and kept inside the window, clear of the boxes in `clear` where
 * there is room. Without a box the card is centred.
 */
export function placeCard(
  box: Box | null,
  placement: Placement,
  card: Size,
  view: Size,
  clear: readonly Box[] = [],
): { top: number; left: number; side: Placement | null } {
  if (!box) {
    return {
      top: Math.max(0, (view.height - card.height) / 2),
      left: Math.max(0, (view.width - card.width) / 2),
      side: null,
    };
  }
  const side = fits(placement, box, card, view) || !fits(OPPOSITE[placement], box, card, view) ? placement : OPPOSITE[placement];
  let top: number;
  let left: number;
  if (side === 'top' || side === 'bottom') {
    top = side === 'top' ? box.top - CARD_GAP_PX - card.height : box.top + box.height + CARD_GAP_PX;
    left = box.left + box.width / 2 - card.width / 2;
  } else {
    left = side === 'left' ? box.left - CARD_GAP_PX - card.width : box.left + box.width + CARD_GAP_PX;
    top = box.top + box.height / 2 - card.height / 2;
  }
  const at = {
    top: keepInside(top, CARD_GAP_PX, view.height - CARD_GAP_PX - card.height),
    left: keepInside(left, CARD_GAP_PX, view.width - CARD_GAP_PX - card.width),
  };
  return { ...keepClear(at, side, card, view, clear), side };
}

const round = (n: number) => Math.round(n * 100) / 100;

/**
 * The outline of the dimmed area: the whole window with a rounded hole for each box (drawn with
 * the even-odd rule, so the holes stay clear).
 */
export function spotlightPath(holes: readonly Box[], view: Size, radius = SPOT_RADIUS_PX): string {
  const outer = `M0 0H${round(view.width)}V${round(view.height)}H0Z`;
  return [
    outer,
    ...holes.map(({ top: y, left: x, width: w, height: h }) => {
      const r = clamp(radius, 0, Math.min(w / 2, h / 2));
      const arc = (toX: number, toY: number) => `A${round(r)} ${round(r)} 0 0 1 ${round(toX)} ${round(toY)}`;
      return (
        `M${round(x + r)} ${round(y)}H${round(x + w - r)}${arc(x + w, y + r)}` +
        `V${round(y + h - r)}${arc(x + w - r, y + h)}` +
        `H${round(x + r)}${arc(x, y + h - r)}` +
        `V${round(y + r)}${arc(x + r, y)}Z`
      );
    }),
  ].join('');
}
