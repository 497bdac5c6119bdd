import { describe, expect, it } from 'vitest';
import { utils, write } from 'xlsx';
import { parseWorkbook, SHEET_ROW_CAP } from './sheetParse';
import { capNotice, isNumericCell, NO_RESULT, SheetParser, WORKER_FAILED, type WorkerLike } from './sheets';

function workbook(sheets: Record<string, unknown[][]>): Uint8Array {
  const book = utils.book_new();
  for (const [name, rows] of Object.entries(sheets)) utils.book_append_sheet(book, utils.aoa_to_sheet(rows), name);
  return new Uint8Array(write(book, { type: 'array', bookType: 'xlsx' }));
}

describe('workbooks', () => {
  it('keeps the first 1,000 rows of a 1,500-row sheet as text, with empty cells as empty strings', () => {
    const rows = [['Name', 'Amount'], ...Array.from({ length: 1499 }, (_, i) => [`row ${i}`, i])];
    const [big, small] = parseWorkbook(workbook({ Big: rows, Small: [['a', null, 3.5]] }));
    expect(big?.rows).toHaveLength(SHEET_ROW_CAP);
    expect(big?.totalRows).toBe(1500);
    expect(big?.capped).toBe(true);
    expect(big?.rows[2]).toEqual(['row 1', '1']);
    expect(small).toEqual({ name: 'Small', rows: [['a', '', '3.5']], totalRows: 1, capped: false });
    expect(capNotice(1000, 1500)).toBe('Showing the first 1,000 rows of 1,500.');
  });
  it('reads CSV the same way', () => {
    const [csv] = parseWorkbook(new TextEncoder().encode('x,y\n1,"two, three"\n'));
    expect(csv?.rows).toEqual([['x', 'y'], ['1', 'two, three']]);
  });
});

describe('numeric cells', () => {
  it.each([
    ['42', true],
    [' -3.5 ', true],
    ['1,234,567.89', true],
    ['12%', true],
    ['1,23', false],
    ['12,3456', false],
    ['1e5', false],
    ['$5', false],
    ['', false],
  ])('%j', (text, numeric) => expect(isNumericCell(text)).toBe(numeric));
});

/** A worker the test answers by hand. */
function fakeWorker() {
  const made: (WorkerLike & { sent: unknown[]; terminated: boolean })[] = [];
  const make = () => {
    const w = { sent: [] as unknown[], terminated: false, onmessage: null, onerror: null, postMessage(m: unknown) { this.sent.push(m); }, terminate() { this.terminated = true; } } as WorkerLike & { sent: unknown[]; terminated: boolean };
    made.push(w);
    return w;
  };
  return { made, make };
}

describe('the spreadsheet worker', () => {
  it('rejects everything pending when the worker fails, and starts a new one next time', async () => {
    const f = fakeWorker();
    const parser = new SheetParser(f.make);
    const a = parser.parse(new Uint8Array([1]));
    const b = parser.parse(new Uint8Array([2]));
    f.made[0]?.onerror?.(new Event('error'));
    await expect(a).rejects.toThrow(WORKER_FAILED);
    await expect(b).rejects.toThrow(WORKER_FAILED);
    expect(f.made[0]?.terminated).toBe(true);
    const c = parser.parse(new Uint8Array([3]));
    expect(f.made).toHaveLength(2);
    f.made[1]?.onmessage?.({ data: { id: 3, tables: [{ name: 1, rows: [[1, null, 'x']], totalRows: 1, capped: false }] } } as MessageEvent);
    await expect(c).resolves.toEqual([{ name: '1', rows: [['1', '', 'x']], totalRows: 1, capped: false }]);
  });
  it('a parse error is reported and the worker replaced; a missing result says so', async () => {
    const f = fakeWorker();
    const parser = new SheetParser(f.make);
    const a = parser.parse(new Uint8Array([1]));
    f.made[0]?.onmessage?.({ data: { id: 1, error: 'Unsupported file' } } as MessageEvent);
    await expect(a).rejects.toThrow('Unsupported file');
    expect(f.made[0]?.terminated).toBe(true);
    const b = parser.parse(new Uint8Array([1]));
    f.made[1]?.onmessage?.({ data: { id: 2 } } as MessageEvent);
    await expect(b).rejects.toThrow(NO_RESULT);
  });
});
