// Layout measurements in the page: boxes, what of them is in view, what lies on top. No pixels.
import type { Locator, Page } from 'playwright-core';

export interface Rect {
  top: number;
  left: number;
  width: number;
  height: number;
}

export interface InView {
  /** The element's border box in the window. */
  box: Rect;
  /** The part of it inside the window and inside every ancestor that clips it. */
  shown: Rect;
}

/** The element's box and the part of it that can be seen (not scrolled away, not clipped). */
export function inView(locator: Locator): Promise<InView> {
  return locator.evaluate((element) => {
    const r = element.getBoundingClientRect();
    let top = Math.max(r.top, 0);
    let left = Math.max(r.left, 0);
    let bottom = Math.min(r.bottom, window.innerHeight);
    let right = Math.min(r.right, window.innerWidth);
    for (let a = element.parentElement; a; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (style.display === 'none') top = bottom = 0;
      const clip = a.getBoundingClientRect();
      if (style.overflowY !== 'visible') {
        top = Math.max(top, clip.top + a.clientTop);
        bottom = Math.min(bottom, clip.top + a.clientTop + a.clientHeight);
      }
      if (style.overflowX !== 'visible') {
        left = Math.max(left, clip.left + a.clientLeft);
        right = Math.min(right, clip.left + a.clientLeft + a.clientWidth);
      }
    }
    return {
      box: { top: r.top, left: r.left, width: r.width, height: r.height },
      shown: { top, left, width: Math.max(0, right - left), height: Math.max(0, bottom - top) },
    };
  });
}

/** True when the whole element can be seen (half a pixel of rounding allowed). */
export function wholly({ box, shown }: InView): boolean {
  return shown.width >= box.width - 0.5 && shown.height >= box.height - 0.5;
}

export function overlap(a: Rect, b: Rect): boolean {
  return a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height && b.top < a.top + a.height;
}

export async function rectOf(locator: Locator): Promise<Rect> {
  const box = await locator.boundingBox();
  if (!box) throw new Error('not laid out');
  return { top: box.y, left: box.x, width: box.width, height: box.height };
}

/** The element that takes a pointer press at the centre of `locator` lies inside it (nothing covers it). */
export function onTop(locator: Locator): Promise<boolean> {
  return locator.evaluate((element) => {
    const r = element.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit !== null && element.contains(hit);
  });
}

/** How many lines the element's text takes (the lines its text pieces are laid out on). */
export function textLines(locator: Locator): Promise<number> {
  return locator.evaluate((element) => {
    const tops = new Set<number>();
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    const range = document.createRange();
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      range.selectNodeContents(node);
      for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
    }
    return tops.size;
  });
}

/**
 * Whether each point is dimmed: something painted in half-transparent black lies over it (a
 * background or an SVG fill). Hit testing is briefly allowed on every element, the overlay's too,
 * so that the painted shapes themselves answer, rounded corners and even-odd holes included.
 */
export function dimmedAt(page: Page, points: readonly { x: number; y: number }[]): Promise<boolean[]> {
  return page.evaluate((points) => {
    const style = document.createElement('style');
    style.textContent = '* { pointer-events: auto !important; }';
    document.head.append(style);
    try {
      const dim = (element: Element) => {
        const s = getComputedStyle(element);
        return s.backgroundColor === 'rgba(0, 0, 0, 0.5)' || (element instanceof SVGGeometryElement && s.fill === 'rgba(0, 0, 0, 0.5)');
      };
      return points.map(({ x, y }) => document.elementsFromPoint(x, y).some(dim));
    } finally {
      style.remove();
    }
  }, points);
}
