// Bytes cross to the back end as standard base64.

/** Bytes per String.fromCharCode call: a larger spread can pass the engine's argument limit. */
export const BASE64_SLICE_BYTES = 32_768;

type NativeBase64 = { toBase64?: (this: Uint8Array) => string };

/** Standard base64, built in slices so no single call receives too many arguments. */
export function toBase64Sliced(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += BASE64_SLICE_BYTES) {
    binary += String.fromCharCode(...bytes.subarray(i, i + BASE64_SLICE_BYTES));
  }
  return btoa(binary);
}

/**
 * Standard base64. Engines that have `Uint8Array.prototype.toBase64` encode natively: for an
 * exported PDF's slices the sliced string building cost about a tenth of the export.
 */
export function toBase64(bytes: Uint8Array): string {
  const native = (Uint8Array.prototype as NativeBase64).toBase64;
  return native ? native.call(bytes) : toBase64Sliced(bytes);
}
