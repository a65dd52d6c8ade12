// Bringing an element into view inside the column that scrolls it, without moving focus and
// without touching any other ancestor (the frame clips its content and must never scroll).

function scrollsVertically(element: HTMLElement): boolean {
  const { overflowY } = getComputedStyle(element);
  return overflowY === 'auto' || overflowY === 'scroll';
}

/** The nearest ancestor that scrolls vertically, or null. */
export function scrollParent(element: HTMLElement): HTMLElement | null {
  for (let parent = element.parentElement; parent; parent = parent.parentElement) {
    if (scrollsVertically(parent)) return parent;
  }
  return null;
}

/**
 * The scroll position that shows all of a child spanning `top`..`bottom` (in the scroller's
 * content coordinates) in a view of `height` scrolled to `scrollTop`, moving as little as
 * possible; a child taller than the view shows its top.
 */
export function revealedScrollTop(scrollTop: number, height: number, top: number, bottom: number): number {
  if (bottom - top > height || top < scrollTop) return top;
  if (bottom > scrollTop + height) return bottom - height;
  return scrollTop;
}

/**
 * Where the element lies in the scroller's content: its offset inside the scroller's padding box
 * plus what is scrolled away.
 */
export function spanInScroller(scroller: HTMLElement, element: Element): { top: number; bottom: number } {
  const box = element.getBoundingClientRect();
  const top = box.top - scroller.getBoundingClientRect().top - scroller.clientTop + scroller.scrollTop;
  return { top, bottom: top + box.height };
}

/**
 * Scrolls the element's nearest scrolling ancestor so that the element is wholly in view.
 * False when that could not be done now: the element is not laid out (a hidden tab).
 */
export function revealInScroller(element: HTMLElement): boolean {
  const scroller = scrollParent(element);
  if (!scroller) return true;
  if (scroller.clientHeight === 0 || element.getClientRects().length === 0) return false;
  const { top, bottom } = spanInScroller(scroller, element);
  const next = revealedScrollTop(scroller.scrollTop, scroller.clientHeight, top, bottom);
  if (next !== scroller.scrollTop) scroller.scrollTop = next;
  return true;
}
