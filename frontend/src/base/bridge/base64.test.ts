import { afterEach, describe, expect, it } from 'vitest';
import { BASE64_SLICE_BYTES, toBase64, toBase64Sliced } from './base64';

const bytesOf = (n: number) => Uint8Array.from({ length: n }, (_, i) => (i * 131 + 7) & 0xff);

describe('toBase64', () => {
  const proto = Uint8Array.prototype as { toBase64?: unknown };
  const had = Object.prototype.hasOwnProperty.call(proto, 'toBase64');
  const original = proto.toBase64;
  afterEach(() => {
    if (had) proto.toBase64 = original;
    else delete proto.toBase64;
  });

  // Padding (0, 1 and 2 bytes over a multiple of 3) and the edges of a slice.
  it.each([0, 1, 2, 3, BASE64_SLICE_BYTES - 1, BASE64_SLICE_BYTES, BASE64_SLICE_BYTES + 1, 3 * BASE64_SLICE_BYTES + 2])(
    'encodes %i bytes as standard base64 in slices',
    (n) => {
      const bytes = bytesOf(n);
      expect(toBase64Sliced(bytes)).toBe(Buffer.from(bytes).toString('base64'));
    },
  );

  it('encodes a view into a larger buffer by its own bytes only', () => {
    const view = bytesOf(100).subarray(10, 20);
    expect(toBase64Sliced(view)).toBe(Buffer.from(view).toString('base64'));
  });

  it('uses the engine encoder when there is one, and the slices otherwise', () => {
    delete proto.toBase64;
    const bytes = bytesOf(5);
    expect(toBase64(bytes)).toBe(Buffer.from(bytes).toString('base64'));
    const seen: Uint8Array[] = [];
    proto.toBase64 = function (this: Uint8Array) {
      seen.push(this);
      return 'native';
    };
    expect(toBase64(bytes)).toBe('native');
    expect(seen).toEqual([bytes]);
  });
});
