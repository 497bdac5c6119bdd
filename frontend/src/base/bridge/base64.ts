// Bytes cross to the back end as standard base64.

/** Bytes per String.fromCharCode call: a larger spread can pass the engine's argument limit. */
export const BASE64_SLICE_BYTES = 32_768;

/** Standard base64, built in slices so no single call receives too many arguments. */
export function toBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += BASE64_SLICE_BYTES) {
    binary += String.fromCharCode(...bytes.subarray(i, i + BASE64_SLICE_BYTES));
  }
  return btoa(binary);
}
