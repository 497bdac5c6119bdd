// A 32-bit FNV-1a hash of a text's UTF-16 code units: deck source hashes and summary-cache keys
// are stored, so this must stay exactly as it is.
const FNV_OFFSET = 2166136261;
const FNV_PRIME = 16777619;

export function fnv1a32(text: string): number {
  let h = FNV_OFFSET;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, FNV_PRIME) >>> 0;
  }
  return h >>> 0;
}
