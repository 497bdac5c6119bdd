// Writes a large file (an exported PDF) in slices: one message of the whole file could pass the
// door's limit, and its base64 and JSON copies would all sit in the page's memory at once. The
// back end gathers the slices in a private temporary file that replaces the target only once
// the last slice is in, so a failure never leaves a half-written file in place of an older one.
import { maxMessageBytes } from '../bridge';
import { files } from '../bridge/clients';
import { toBase64 } from './pdfGroups';

/** At most this many bytes per slice; fewer when the door takes smaller messages. */
export const SAVE_SLICE_BYTES = 4 << 20;

/** A slice's base64 (4/3 of it) and its call stay well inside the door's message limit. */
export function sliceBytes(maxMessage = maxMessageBytes()): number {
  return Math.max(1, Math.min(SAVE_SLICE_BYTES, Math.floor(maxMessage / 2)));
}

export type SliceClient = Pick<typeof files, 'saveBinaryBegin' | 'saveBinaryAppend' | 'saveBinaryFinish' | 'saveBinaryAbort'>;

export async function saveInSlices(
  path: string,
  bytes: Uint8Array,
  options: { slice?: number; client?: SliceClient } = {},
): Promise<void> {
  const client = options.client ?? files;
  const slice = options.slice ?? sliceBytes();
  const id = await client.saveBinaryBegin(path);
  try {
    for (let at = 0; at < bytes.length; at += slice) {
      await client.saveBinaryAppend(id, toBase64(bytes.subarray(at, at + slice)));
    }
    await client.saveBinaryFinish(id);
  } catch (e) {
    // The temporary file goes; the failure that stopped the save is the one the user sees.
    await client.saveBinaryAbort(id).catch(() => {});
    throw e;
  }
}
