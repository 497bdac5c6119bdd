// How a view's rows read: cell texts, column types, grouping and the summary under each column.

import type { Property, PropertyType } from '../../state/knowledge/properties';
import type { QueriedNote } from '../../base/model';
import type { SummaryKind } from './definition';

export interface ViewRow extends QueriedNote {
  properties: Property[];
}

const propOf = (row: ViewRow, key: string) => row.properties.find((p) => p.key === key);

export function cellText(row: ViewRow, key: string): string {
  const p = propOf(row, key);
  if (!p) return '';
  if (p.type === 'checkbox') return p.value ? '✓' : '';
  if (p.type === 'list') return p.value.join(', ');
  return String(p.value);
}

export function columnType(rows: readonly ViewRow[], key: string): PropertyType {
  if (key === 'mtime') return 'date';
  if (key === 'title') return 'text';
  for (const r of rows) {
    const p = propOf(r, key);
    if (p) return p.type;
  }
  return 'text';
}

const BASE_KINDS: SummaryKind[] = ['count', 'filled', 'empty', 'percentFilled', 'unique'];
const EXTRA_KINDS: Partial<Record<PropertyType, SummaryKind[]>> = {
  number: ['sum', 'avg', 'median', 'min', 'max', 'range'],
  date: ['earliest', 'latest', 'rangeDays'],
  checkbox: ['checked', 'unchecked', 'percentChecked'],
};

export function summaryKindsFor(type: PropertyType): SummaryKind[] {
  return [...BASE_KINDS, ...(EXTRA_KINDS[type] ?? [])];
}

type Value = string | number | boolean | string[];

function valuesOf(rows: readonly ViewRow[], key: string): Value[] {
  if (key === 'title') return rows.map((r) => r.title);
  if (key === 'mtime') return rows.map((r) => new Date(r.mtime).toISOString());
  return rows.flatMap((r) => {
    const p = propOf(r, key);
    return p ? [p.value] : [];
  });
}

const isFilled = (v: Value) => (Array.isArray(v) ? v.length > 0 : typeof v === 'boolean' ? true : String(v).trim() !== '');
const percent = (part: number, whole: number) => (whole === 0 ? '0%' : `${Math.round((part / whole) * 100)}%`);
const shown = (n: number) => (Number.isInteger(n) ? String(n) : String(Math.round(n * 100) / 100));

function numberOf(v: Value): number | null {
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  if (typeof v !== 'string' || v.trim() === '') return null;
  const n = Number(v.trim());
  return Number.isFinite(n) ? n : null;
}

function dateOf(v: Value): number | null {
  if (Array.isArray(v) || typeof v === 'boolean') return null;
  if (typeof v === 'number') return null;
  const t = Date.parse(v);
  return Number.isNaN(t) ? null : t;
}

export function summarizeColumn(rows: readonly ViewRow[], key: string, kind: SummaryKind): string {
  const values = valuesOf(rows, key);
  const filled = values.filter(isFilled).length;
  const nums = values.map(numberOf).filter((n): n is number => n !== null);
  const dates = values.map(dateOf).filter((n): n is number => n !== null);
  const checked = values.filter((v) => v === true || v === 'true').length;
  const numeric = (f: () => number) => (nums.length === 0 ? '' : shown(f()));
  const dated = (f: () => string) => (dates.length === 0 ? '' : f());
  const iso = (t: number) => new Date(t).toISOString().slice(0, 10);
  switch (kind) {
    case 'count':
      return String(rows.length);
    case 'filled':
      return String(filled);
    case 'empty':
      return String(rows.length - filled);
    case 'percentFilled':
      return percent(filled, rows.length);
    case 'unique': {
      const distinct = new Set<string>();
      for (const v of values.filter(isFilled)) for (const item of Array.isArray(v) ? v : [v]) distinct.add(String(item));
      return String(distinct.size);
    }
    case 'sum':
      return numeric(() => nums.reduce((a, b) => a + b, 0));
    case 'avg':
      return numeric(() => nums.reduce((a, b) => a + b, 0) / nums.length);
    case 'median':
      return numeric(() => {
        const s = [...nums].sort((a, b) => a - b);
        const mid = Math.floor(s.length / 2);
        return s.length % 2 ? s[mid]! : (s[mid - 1]! + s[mid]!) / 2;
      });
    case 'min':
      return numeric(() => Math.min(...nums));
    case 'max':
      return numeric(() => Math.max(...nums));
    case 'range':
      return numeric(() => Math.max(...nums) - Math.min(...nums));
    case 'earliest':
      return dated(() => iso(Math.min(...dates)));
    case 'latest':
      return dated(() => iso(Math.max(...dates)));
    case 'rangeDays':
      return dated(() => String(Math.round((Math.max(...dates) - Math.min(...dates)) / 86_400_000)));
    case 'checked':
      return String(checked);
    case 'unchecked':
      return String(rows.length - checked);
    case 'percentChecked':
      return percent(checked, rows.length);
  }
}

export interface RowGroup {
  heading: string;
  rows: ViewRow[];
}

export function groupRows(rows: readonly ViewRow[], group: string | undefined): RowGroup[] | null {
  if (!group) return null;
  const none = `(No ${group})`;
  const buckets = new Map<string, ViewRow[]>();
  const put = (h: string, r: ViewRow) => {
    const list = buckets.get(h) ?? [];
    if (!list.includes(r)) list.push(r);
    buckets.set(h, list);
  };
  for (const r of rows) {
    const p = propOf(r, group);
    if (!p || (p.type === 'list' && p.value.length === 0) || p.value === '') put(none, r);
    else if (p.type === 'list') for (const item of p.value) put(item, r);
    else put(cellText(r, group), r);
  }
  return [...buckets.entries()]
    .sort(([a], [b]) => (a === none ? 1 : b === none ? -1 : a.localeCompare(b)))
    .map(([heading, rows]) => ({ heading, rows }));
}

/** The parent folders of a note for display: the last two, with "…/" when there are more. */
export function parentFolders(path: string, root?: string | null): string {
  let rel = path.replaceAll('\\', '/');
  if (root) {
    const r = root.replaceAll('\\', '/').replace(/\/+$/, '') + '/';
    if (rel.startsWith(r)) rel = rel.slice(r.length);
  }
  const parts = rel.split('/').filter((p) => p !== '');
  const folders = parts.slice(0, -1);
  if (folders.length === 0) return '';
  return (folders.length > 2 ? '…/' : '') + folders.slice(-2).join('/');
}
