// Byte arrays joined for the wire: calls already encoded in UTF-8 are sent in pieces that follow
// each other, and a frame holds them in one array.

/** The pieces one after another in one new array. */
export function concatBytes(pieces: readonly Uint8Array[]): Uint8Array {
  let size = 0;
  for (const piece of pieces) size += piece.length;
  const out = new Uint8Array(size);
  let at = 0;
  for (const piece of pieces) {
    out.set(piece, at);
    at += piece.length;
  }
  return out;
}

const COMMA = new TextEncoder().encode(',');

/** JSON values in UTF-8 with a comma between each two: the pieces of the elements of an array. */
export function commaSeparated(values: readonly Uint8Array[]): Uint8Array[] {
  return values.flatMap((value, i) => (i > 0 ? [COMMA, value] : [value]));
}
