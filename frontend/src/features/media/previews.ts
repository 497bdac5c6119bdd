// What every preview receives from the loader.
export interface PreviewProps {
  bytes: Uint8Array;
  name: string;
  path: string;
  /** The spreadsheet preview reads CSV without the zip guard. */
  csv?: boolean;
  onopennote?: (path: string) => void;
  /** The preview's own failure, shown by the loader. */
  onerror: (message: string) => void;
}

/** Bytes as UTF-8 text, the way a browser reads a page without a declared charset here. */
export function utf8(bytes: Uint8Array): string {
  return new TextDecoder('utf-8').decode(bytes);
}
