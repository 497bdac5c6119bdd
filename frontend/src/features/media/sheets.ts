// Parsing workbooks and CSV files off the page, in a worker that is replaced after any error.
import type { SheetData } from './sheetParse';

export const WORKER_FAILED = 'The spreadsheet worker failed unexpectedly.';
export const NO_RESULT = 'This spreadsheet could not be parsed.';

export interface WorkerLike {
  postMessage(message: unknown): void;
  terminate(): void;
  onmessage: ((e: MessageEvent) => void) | null;
  onerror: ((e: Event) => void) | null;
}

const defaultWorker = (): WorkerLike =>
  new Worker(new URL('./sheetWorker.ts', import.meta.url), { type: 'module' }) as unknown as WorkerLike;

/** Only arrays of strings are taken from the worker's answer. */
export function cleanTables(value: unknown): SheetData[] | null {
  if (!Array.isArray(value)) return null;
  return value.map((t) => {
    const rows = Array.isArray(t?.rows) ? (t.rows as unknown[]).map((r) => (Array.isArray(r) ? r.map((c) => String(c ?? '')) : [])) : [];
    return { name: String(t?.name ?? ''), rows, totalRows: Number(t?.totalRows) || rows.length, capped: t?.capped === true };
  });
}

export class SheetParser {
  private worker: WorkerLike | null = null;
  private next = 0;
  private pending = new Map<number, { resolve: (t: SheetData[]) => void; reject: (e: Error) => void }>();

  constructor(private readonly make: () => WorkerLike = defaultWorker) {}

  private fail(message: string): void {
    this.worker?.terminate();
    this.worker = null;
    const all = [...this.pending.values()];
    this.pending.clear();
    for (const p of all) p.reject(new Error(message));
  }

  private ensure(): WorkerLike {
    if (this.worker) return this.worker;
    const w = this.make();
    w.onmessage = (e: MessageEvent) => {
      const { id, tables, error } = (e.data ?? {}) as { id?: number; tables?: unknown; error?: string };
      const p = id === undefined ? undefined : this.pending.get(id);
      if (!p || id === undefined) return;
      this.pending.delete(id);
      if (error !== undefined) {
        p.reject(new Error(String(error)));
        // A worker whose parse failed is not trusted with the next file.
        this.worker?.terminate();
        if (this.worker === w) this.worker = null;
        return;
      }
      const clean = cleanTables(tables);
      if (clean) p.resolve(clean);
      else p.reject(new Error(NO_RESULT));
    };
    w.onerror = () => this.fail(WORKER_FAILED);
    this.worker = w;
    return w;
  }

  parse(bytes: Uint8Array): Promise<SheetData[]> {
    const id = ++this.next;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      try {
        this.ensure().postMessage({ id, bytes });
      } catch {
        this.fail(WORKER_FAILED);
      }
    });
  }
}

export const sheetParser = new SheetParser();

// A number as a table shows it: optional minus, digits grouped in threes or not, decimals, percent.
const NUMERIC = /^-?(?:\d{1,3}(?:,\d{3})+|\d+)(?:\.\d+)?%?$/;

export function isNumericCell(text: string): boolean {
  return NUMERIC.test(text.trim());
}

export function capNotice(shown: number, total: number): string {
  return `Showing the first ${shown.toLocaleString()} rows of ${total.toLocaleString()}.`;
}
