import { describe, expect, it } from 'vitest';
import { zipSync, strToU8 } from 'fflate';
import { ZIP_INVALID, ZIP_LIMITS, ZIP_TOO_LARGE, zipGuard } from './zipGuard';

const small = () => zipSync({ 'word/document.xml': strToU8('<w:document>hello</w:document>'), '[Content_Types].xml': strToU8('<Types/>') });

/** Offset of the end-of-central-directory record. */
function eocd(bytes: Uint8Array): number {
  for (let at = bytes.length - 22; at >= 0; at--) if (new DataView(bytes.buffer).getUint32(at, true) === 0x06054b50) return at;
  throw new Error('no end record');
}
/** Offset of the first central directory header. */
const central = (bytes: Uint8Array) => new DataView(bytes.buffer).getUint32(eocd(bytes) + 16, true);

function edited(bytes: Uint8Array, edit: (view: DataView, b: Uint8Array) => void): Uint8Array {
  const copy = bytes.slice();
  edit(new DataView(copy.buffer), copy);
  return copy;
}

const run = (bytes: Uint8Array, limits = ZIP_LIMITS) => {
  try {
    zipGuard(bytes, limits);
    return 'ok';
  } catch (e) {
    return (e as Error).message;
  }
};

describe('the zip guard', () => {
  const zeros = new Uint8Array(1_048_576);
  const bomb = zipSync({ 'a.xml': zeros }, { level: 9 });
  const cases: [string, () => Uint8Array, string, typeof ZIP_LIMITS?][] = [
    ['a small document passes', small, 'ok'],
    ['fewer than 22 bytes', () => new Uint8Array(21), ZIP_INVALID],
    ['no end record', () => new Uint8Array(4096), ZIP_INVALID],
    ['a directory claiming 6,000 entries is refused before anything is read', () => edited(small(), (v, b) => v.setUint16(eocd(b) + 10, 6000, true)), ZIP_TOO_LARGE],
    ['a central directory outside the file', () => edited(small(), (v, b) => v.setUint32(eocd(b) + 16, b.length + 10, true)), ZIP_INVALID],
    ['a 1 MB entry compressed to about 1 KB fails the ratio test', () => bomb, ZIP_TOO_LARGE],
    ['a ZIP64 size without its extra field', () => edited(small(), (v, b) => v.setUint32(central(b) + 24, 0xffffffff, true)), ZIP_TOO_LARGE],
    ['sizes over the total limit', () => edited(small(), (v, b) => v.setUint32(central(b) + 24, 0xfffffff0, true)), ZIP_TOO_LARGE],
    ['a directory that understates an entry is caught while inflating', () => edited(bomb, (v, b) => v.setUint32(central(b) + 24, 1000, true)), ZIP_TOO_LARGE, { ...ZIP_LIMITS, entryBytes: 500_000 }],
    ['a total over the limit while inflating', () => zipSync({ 'a.txt': new Uint8Array(40_000), 'b.txt': new Uint8Array(40_000) }, { level: 0 }), ZIP_TOO_LARGE, { ...ZIP_LIMITS, totalBytes: 60_000, ratioMinBytes: 1e9 }],
    ['a local header that is not there', () => edited(small(), (v, b) => v.setUint32(central(b) + 42, 7, true)), ZIP_INVALID],
    ['a broken deflate stream', () => edited(small(), (_v, b) => b.fill(0xff, 60, 70)), ZIP_TOO_LARGE],
  ];
  it.each(cases)('%s', (_name, make, expected, limits) => expect(run(make(), limits)).toBe(expected));

  it('reads a ZIP64 extra field for the sizes left as all ones', () => {
    // One stored entry whose central header moves its uncompressed size into a ZIP64 field.
    const plain = zipSync({ 'x.txt': strToU8('hello') }, { level: 0 });
    const c = central(plain);
    const view = new DataView(plain.buffer);
    const nameLen = view.getUint16(c + 28, true);
    const head = plain.slice(0, c + 46 + nameLen);
    const extra = new Uint8Array(12);
    const ev = new DataView(extra.buffer);
    ev.setUint16(0, 1, true);
    ev.setUint16(2, 8, true);
    ev.setBigUint64(4, 5n, true);
    const tail = plain.slice(c + 46 + nameLen);
    const out = new Uint8Array(head.length + extra.length + tail.length);
    out.set(head);
    out.set(extra, head.length);
    out.set(tail, head.length + extra.length);
    const ov = new DataView(out.buffer);
    ov.setUint32(c + 24, 0xffffffff, true);
    ov.setUint16(c + 30, 12, true);
    const end = eocd(out);
    ov.setUint32(end + 12, ov.getUint32(end + 12, true) + 12, true);
    expect(run(out)).toBe('ok');
    // The same field claiming 300 MiB for a tiny entry is refused by the ratio test.
    ev.setBigUint64(4, 300n * 1024n * 1024n, true);
    out.set(extra, head.length);
    expect(run(out)).toBe(ZIP_TOO_LARGE);
  });
});
