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

/**
 * The card's top-left corner: beside the box on the wanted side, flipped to the opposite side
 * when it does not fit there, and kept inside the window. Without a box the card is centred.
 */
export function placeCard(
  box: Box | null,
  placement: Placement,
  card: Size,
  view: Size,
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
  return {
    top: keepInside(top, CARD_GAP_PX, view.height - CARD_GAP_PX - card.height),
    left: keepInside(left, CARD_GAP_PX, view.width - CARD_GAP_PX - card.width),
    side,
  };
}
