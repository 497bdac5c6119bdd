// Checks a zip archive (Word documents, workbooks) before a preview library unpacks it: the
// central directory's claims first, then a real inflate that counts every byte it produces.
import { Inflate } from 'fflate';

export const ZIP_LIMITS = {
  totalBytes: 419_430_400,
  entries: 5_000,
  ratio: 200,
  ratioMinBytes: 65_536,
  entryBytes: 104_857_600,
  streamChunk: 32_768,
};
export type ZipLimits = typeof ZIP_LIMITS;

export const ZIP_TOO_LARGE = 'This file is too large or complex to preview safely. Convert it to a note instead.';
export const ZIP_INVALID = 'This file could not be read as a valid document.';

export class ZipGuardError extends Error {
  constructor(readonly kind: 'too-large' | 'invalid') {
    super(kind === 'too-large' ? ZIP_TOO_LARGE : ZIP_INVALID);
  }
}

const tooLarge = () => new ZipGuardError('too-large');
const invalid = () => new ZipGuardError('invalid');

const EOCD = 0x06054b50;
const CENTRAL = 0x02014b50;
const LOCAL = 0x04034b50;
const ALL_ONES = 0xffffffff;

interface Entry {
  compressed: number;
  uncompressed: number;
  method: number;
  localOffset: number;
}

/** Throws a ZipGuardError when the archive is malformed or would unpack to too much. */
export function zipGuard(bytes: Uint8Array, limits: ZipLimits = ZIP_LIMITS): void {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const u16 = (at: number) => view.getUint16(at, true);
  const u32 = (at: number) => view.getUint32(at, true);
  if (bytes.length < 22) throw invalid();

  let end = -1;
  const lowest = Math.max(0, bytes.length - 22 - 65_535);
  for (let at = bytes.length - 22; at >= lowest; at--) {
    if (u32(at) === EOCD) {
      end = at;
      break;
    }
  }
  if (end < 0) throw invalid();
  if (u16(end + 10) > limits.entries) throw tooLarge();
  const count = u16(end + 10);

  const entries: Entry[] = [];
  let total = 0;
  let at = u32(end + 16);
  for (let i = 0; i < count; i++) {
    if (at + 46 > end || u32(at) !== CENTRAL) throw invalid();
    const method = u16(at + 10);
    let compressed = u32(at + 20);
    let uncompressed = u32(at + 24);
    const nameLen = u16(at + 28);
    const extraLen = u16(at + 30);
    const commentLen = u16(at + 32);
    let localOffset = u32(at + 42);
    const next = at + 46 + nameLen + extraLen + commentLen;
    if (next > end) throw invalid();
    if (uncompressed === ALL_ONES || compressed === ALL_ONES || localOffset === ALL_ONES) {
      const zip64 = readZip64(view, at + 46 + nameLen, extraLen, {
        uncompressed: uncompressed === ALL_ONES,
        compressed: compressed === ALL_ONES,
        offset: localOffset === ALL_ONES,
      });
      if (!zip64) throw tooLarge();
      uncompressed = zip64.uncompressed ?? uncompressed;
      compressed = zip64.compressed ?? compressed;
      localOffset = zip64.offset ?? localOffset;
    }
    total += uncompressed;
    if (total > limits.totalBytes || entries.length + 1 > limits.entries) throw tooLarge();
    if (uncompressed >= limits.ratioMinBytes && uncompressed / Math.max(compressed, 1) > limits.ratio) throw tooLarge();
    entries.push({ compressed, uncompressed, method, localOffset });
    at = next;
  }
  inflateAll(bytes, view, entries, limits);
}

/** The 64-bit sizes of a ZIP64 extra field, only those the header left as all ones; null when missing or short. */
function readZip64(
  view: DataView,
  start: number,
  length: number,
  wanted: { uncompressed: boolean; compressed: boolean; offset: boolean },
): { uncompressed?: number; compressed?: number; offset?: number } | null {
  for (let at = start; at + 4 <= start + length; ) {
    const id = view.getUint16(at, true);
    const size = view.getUint16(at + 2, true);
    if (id === 1) {
      let p = at + 4;
      const stop = at + 4 + size;
      const take = (): number | null => {
        if (p + 8 > stop) return null;
        const v = Number(view.getBigUint64(p, true));
        p += 8;
        return v;
      };
      const out: { uncompressed?: number; compressed?: number; offset?: number } = {};
      if (wanted.uncompressed) {
        const v = take();
        if (v === null) return null;
        out.uncompressed = v;
      }
      if (wanted.compressed) {
        const v = take();
        if (v === null) return null;
        out.compressed = v;
      }
      if (wanted.offset) {
        const v = take();
        if (v === null) return null;
        out.offset = v;
      }
      return out;
    }
    at += 4 + size;
  }
  return null;
}

/** Inflates every entry for real, 32 KiB of input at a time, and stops as soon as a count is over. */
function inflateAll(bytes: Uint8Array, view: DataView, entries: Entry[], limits: ZipLimits): void {
  let total = 0;
  let seen = 0;
  for (const entry of entries) {
    if (++seen > limits.entries) throw tooLarge();
    const at = entry.localOffset;
    if (at + 30 > bytes.length || view.getUint32(at, true) !== LOCAL) throw invalid();
    const dataStart = at + 30 + view.getUint16(at + 26, true) + view.getUint16(at + 28, true);
    const dataEnd = dataStart + entry.compressed;
    if (dataEnd > bytes.length) throw invalid();
    const data = bytes.subarray(dataStart, dataEnd);
    let produced = 0;
    const count = (n: number) => {
      produced += n;
      total += n;
      if (produced > limits.entryBytes || total > limits.totalBytes) throw tooLarge();
    };
    if (entry.method === 0) {
      for (let p = 0; p < data.length; p += limits.streamChunk) count(Math.min(limits.streamChunk, data.length - p));
      continue;
    }
    if (entry.method !== 8) throw tooLarge();
    let overflow: ZipGuardError | null = null;
    const inflater = new Inflate((chunk) => {
      if (overflow) return;
      try {
        count(chunk.length);
      } catch (e) {
        overflow = e as ZipGuardError;
      }
    });
    try {
      for (let p = 0; p < data.length && !overflow; p += limits.streamChunk) {
        const end = Math.min(p + limits.streamChunk, data.length);
        inflater.push(data.subarray(p, end), end === data.length);
      }
      if (data.length === 0) inflater.push(new Uint8Array(0), true);
    } catch (e) {
      if (overflow) throw overflow;
      if (e instanceof ZipGuardError) throw e;
      // A stream the inflater refuses: a malformed document, or a bomb built to break it.
      throw tooLarge();
    }
    if (overflow) throw overflow;
  }
}
