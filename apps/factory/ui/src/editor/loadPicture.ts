// Loading the membrane picture: the file dialog, reading the file as a data URL, decoding it to
// learn its size, and storing it in the project.
import { failureMessage } from '../api/errors';
import type { Base64File } from '../api/types';
import type { Severity } from '../notify/notifications';
import type { FileDialogOptions } from '../shell/shell';
import type { ProjectImage } from '../project/types';
import type { Size } from '../canvas/seams';

/** Above this many bytes the project file gets big: the operator is warned, the picture kept. */
export const LARGE_PICTURE_BYTES = 8_388_608;

export const PICTURE_DIALOG: FileDialogOptions = {
  title: 'Membrane image',
  filters: [{ name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp', 'svg'] }],
};

export interface PictureHost {
  isDesktop: boolean;
  openDialog(options: FileDialogOptions): Promise<string | null>;
  readFileBase64(path: string): Promise<Base64File>;
  decodeImage(dataUrl: string): Promise<Size>;
  setImage(image: ProjectImage): void;
  notify(message: string, severity: Severity): void;
}

class PictureError extends Error {}

function positiveSize(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0;
}

async function decodedSize(host: PictureHost, dataUrl: string): Promise<Size> {
  let size: Size;
  try {
    size = await host.decodeImage(dataUrl);
  } catch {
    throw new PictureError('cannot decode image');
  }
  // A picture that decodes to nothing cannot be drawn and would place every marker at 0.
  if (!positiveSize(size.width) || !positiveSize(size.height)) throw new PictureError('cannot decode image');
  return size;
}

/** Asks for a picture and stores it in the project; every failure is a notification. */
export async function loadPicture(host: PictureHost): Promise<void> {
  if (!host.isDesktop) {
    host.notify('Loading images is only available in the desktop app', 'warning');
    return;
  }
  try {
    const path = await host.openDialog(PICTURE_DIALOG);
    if (path === null) return;
    const file = await host.readFileBase64(path);
    if (typeof file.mime !== 'string' || !file.mime.startsWith('image/')) throw new PictureError('not an image file');
    const { width, height } = await decodedSize(host, file.data_url);
    host.setImage({ dataUrl: file.data_url, width, height });
    if (file.size > LARGE_PICTURE_BYTES) {
      host.notify('Large image: the project file will be big. Consider a smaller picture.', 'warning');
    }
  } catch (error) {
    host.notify(`Cannot load image: ${failureMessage(error)}`, 'error');
  }
}
