// The two things the page gets from the browser's layout and image decoder. Tests replace them
// (jsdom decodes no pictures and lays nothing out): spy on `seams.decodeImage` or
// `seams.observeSize`.

export interface Size {
  width: number;
  height: number;
}

/** Decodes a picture given as a data URL and resolves with its natural size in pixels. */
function decodeImage(dataUrl: string): Promise<Size> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve({ width: image.naturalWidth, height: image.naturalHeight });
    image.onerror = () => reject(new Error('cannot decode image'));
    image.src = dataUrl;
  });
}

/**
 * Reports the element's content size now and after every change; returns the function that
 * stops it.
 */
function observeSize(element: HTMLElement, onSize: (size: Size) => void): () => void {
  const report = () => onSize({ width: element.clientWidth, height: element.clientHeight });
  report();
  if (typeof ResizeObserver === 'undefined') return () => {};
  const observer = new ResizeObserver((entries) => {
    const box = entries[entries.length - 1]?.contentRect;
    if (box) onSize({ width: box.width, height: box.height });
  });
  observer.observe(element);
  return () => observer.disconnect();
}

export const seams = { decodeImage, observeSize };
