// Writes a large file (an exported PDF) in slices: one message of the whole file could pass the
// door's limit, and its base64 and JSON copies would all sit in the page's memory at once. The
// back end gathers the slices in a private temporary file that replaces the target only once
// the last slice is in, so a failure never leaves a half-written file in place of an older one.
import { maxMessageBytes } from '../../base/bridge';
import { files } from '../../base/bridge/clients';
import { toBase64 } from '../../base/bridge/base64';

/** At most this many bytes per slice; fewer when the door takes smaller messages. */
export const SAVE_SLICE_BYTES = 4 << 20;

/** Slices sent and not yet answered, at most. */
export const SLICES_IN_FLIGHT = 2;

/** A slice's base64 (4/3 of it) and its call stay well inside the door's message limit. */
export function sliceBytes(maxMessage = maxMessageBytes()): number {
  return Math.max(1, Math.min(SAVE_SLICE_BYTES, Math.floor(maxMessage / 2)));
}

export type SliceClient = Pick<typeof files, 'saveBinaryBegin' | 'saveBinaryAppend' | 'saveBinaryFinish' | 'saveBinaryAbort'>;

/** A save whose bytes arrive in pieces of any size, sent on as they fill a slice. */
export interface SliceSink {
  write(chunk: Uint8Array): Promise<void>;
  /** Sends what is left and puts the file in place. */
  finish(): Promise<void>;
  /** Drops the temporary file; never fails. */
  abort(): Promise<void>;
}

export async function openSliceSink(path: string, options: { slice?: number; client?: SliceClient } = {}): Promise<SliceSink> {
  const client = options.client ?? files;
  const slice = options.slice ?? sliceBytes();
  const id = await client.saveBinaryBegin(path);
  let pending = new Uint8Array(slice);
  let filled = 0;
  let closed = false;
  // Up to SLICES_IN_FLIGHT slices are with the back end while the next one fills: the page no
  // longer waits for each answer before it goes on. The back end runs these calls one at a time
  // in the order they arrive, so the slices land in order.
  const sending: Promise<unknown>[] = [];
  const send = async (bytes: Uint8Array) => {
    while (sending.length >= SLICES_IN_FLIGHT) await sending.shift();
    const call = client.saveBinaryAppend(id, toBase64(bytes));
    call.catch(() => {});
    sending.push(call);
  };
  const allSent = async () => {
    while (sending.length > 0) await sending.shift();
  };
  return {
    async write(chunk) {
      if (closed) throw new Error('This save is already closed.');
      for (let at = 0; at < chunk.length; ) {
        // A chunk at least a slice long with nothing pending goes out without a copy.
        if (filled === 0 && chunk.length - at >= slice) {
          await send(chunk.subarray(at, at + slice));
          at += slice;
          continue;
        }
        const take = Math.min(slice - filled, chunk.length - at);
        pending.set(chunk.subarray(at, at + take), filled);
        filled += take;
        at += take;
        if (filled === slice) {
          await send(pending);
          filled = 0;
        }
      }
    },
    async finish() {
      if (closed) throw new Error('This save is already closed.');
      closed = true;
      if (filled > 0) await send(pending.subarray(0, filled));
      pending = new Uint8Array();
      await allSent();
      await client.saveBinaryFinish(id);
    },
    async abort() {
      closed = true;
      pending = new Uint8Array();
      await Promise.allSettled(sending.splice(0));
      await client.saveBinaryAbort(id).catch(() => {});
    },
  };
}

export async function saveInSlices(
  path: string,
  bytes: Uint8Array,
  options: { slice?: number; client?: SliceClient } = {},
): Promise<void> {
  const sink = await openSliceSink(path, options);
  try {
    await sink.write(bytes);
    await sink.finish();
  } catch (e) {
    // The temporary file goes; the failure that stopped the save is the one the user sees.
    await sink.abort();
    throw e;
  }
}
