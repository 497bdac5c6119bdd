// Workbook bytes to plain tables of text. Runs only inside the spreadsheet worker: the parsing
// library never touches the page, and only arrays of strings come back out of it.
import { read, utils } from 'xlsx';

export const SHEET_ROW_CAP = 1000;

export interface SheetData {
  name: string;
  rows: string[][];
  totalRows: number;
  capped: boolean;
}

export function parseWorkbook(bytes: Uint8Array): SheetData[] {
  const book = read(bytes, { type: 'array', cellFormula: false, cellHTML: false, cellStyles: false });
  return book.SheetNames.map((name) => {
    const sheet = book.Sheets[name];
    const raw: unknown[][] = sheet ? utils.sheet_to_json(sheet, { header: 1, raw: false, defval: '', blankrows: true }) : [];
    const rows = raw.slice(0, SHEET_ROW_CAP).map((row) => (Array.isArray(row) ? row.map((c) => (c === null || c === undefined ? '' : String(c))) : []));
    return { name: String(name), rows, totalRows: raw.length, capped: raw.length > SHEET_ROW_CAP };
  });
}
