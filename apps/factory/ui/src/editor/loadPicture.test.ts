import { describe, expect, it, vi } from 'vitest';
import type { Base64File } from '../api/types';
import { LARGE_PICTURE_BYTES, loadPicture, PICTURE_DIALOG, type PictureHost } from './loadPicture';

const DATA_URL = 'data:image/png;base64,iVBORw0KGgo=';

function host(overrides: Partial<PictureHost> = {}, file: Partial<Base64File> = {}) {
  const h = {
    isDesktop: true,
    openDialog: vi.fn(async () => '/home/op/membrane.png' as string | null),
    readFileBase64: vi.fn(async () => ({ mime: 'image/png', data_url: DATA_URL, size: 1234, ...file })),
    decodeImage: vi.fn(async () => ({ width: 640, height: 880 })),
    setImage: vi.fn(),
    notify: vi.fn(),
    ...overrides,
  };
  return h;
}

describe('loadPicture', () => {
  it('asks for one picture, reads it and stores it with its decoded size', async () => {
    const h = host();
    await loadPicture(h);
    expect(h.openDialog).toHaveBeenCalledWith(PICTURE_DIALOG);
    expect(PICTURE_DIALOG).toEqual({
      title: 'Membrane image',
      filters: [{ name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp', 'svg'] }],
    });
    expect(h.readFileBase64).toHaveBeenCalledWith('/home/op/membrane.png');
    expect(h.decodeImage).toHaveBeenCalledWith(DATA_URL);
    expect(h.setImage).toHaveBeenCalledWith({ dataUrl: DATA_URL, width: 640, height: 880 });
    expect(h.notify).not.toHaveBeenCalled();
  });

  it.each([
    [LARGE_PICTURE_BYTES, false],
    [LARGE_PICTURE_BYTES + 1, true],
  ])('a file of %d bytes: size warning %s, picture kept', async (size, warned) => {
    const h = host({}, { size });
    await loadPicture(h);
    expect(h.setImage).toHaveBeenCalledTimes(1);
    const warning = ['Large image: the project file will be big. Consider a smaller picture.', 'warning'];
    if (warned) expect(h.notify).toHaveBeenCalledWith(...warning);
    else expect(h.notify).not.toHaveBeenCalled();
  });

  it('in a plain browser only warns', async () => {
    const h = host({ isDesktop: false });
    await loadPicture(h);
    expect(h.notify).toHaveBeenCalledWith('Loading images is only available in the desktop app', 'warning');
    expect(h.openDialog).not.toHaveBeenCalled();
  });

  it('a cancelled dialog changes nothing and says nothing', async () => {
    const h = host({ openDialog: vi.fn(async () => null) });
    await loadPicture(h);
    expect(h.readFileBase64).not.toHaveBeenCalled();
    expect(h.setImage).not.toHaveBeenCalled();
    expect(h.notify).not.toHaveBeenCalled();
  });

  type Size = { width: number; height: number };
  it.each<[string, { file?: Partial<Base64File>; read?: () => Promise<Base64File>; decode?: () => Promise<Size> }, string]>([
    ['not an image', { file: { mime: 'text/plain' } }, 'Cannot load image: not an image file'],
    ['the read fails', { read: () => Promise.reject('permission denied: /x.png') }, 'Cannot load image: permission denied: /x.png'],
    ['it does not decode', { decode: () => Promise.reject(new Error('broken')) }, 'Cannot load image: cannot decode image'],
    ['it decodes to 0 × 0', { decode: async () => ({ width: 0, height: 0 }) }, 'Cannot load image: cannot decode image'],
    ['it decodes to a width of 0', { decode: async () => ({ width: 0, height: 12 }) }, 'Cannot load image: cannot decode image'],
  ])('%s: the picture stays as it was', async (_, { file, read, decode }, message) => {
    const h = host({ ...(read ? { readFileBase64: read } : {}), ...(decode ? { decodeImage: decode } : {}) }, file);
    await loadPicture(h);
    expect(h.setImage).not.toHaveBeenCalled();
    expect(h.notify).toHaveBeenCalledWith(message, 'error');
  });
});
