// The spreadsheet worker: {id, bytes} in, {id, tables} or {id, error} out.
import { parseWorkbook } from './sheetParse';

self.onmessage = (e: MessageEvent<{ id: number; bytes: Uint8Array }>) => {
  const { id, bytes } = e.data;
  try {
    self.postMessage({ id, tables: parseWorkbook(bytes) });
  } catch (error) {
    self.postMessage({ id, error: error instanceof Error ? error.message : String(error) });
  }
};
