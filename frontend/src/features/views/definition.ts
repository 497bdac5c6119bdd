// The stored form of a saved view, read forgivingly: a view saved by an older build, or edited by
// hand inside a note's view block, opens with its unusable parts dropped instead of failing.

export type ViewType = 'table' | 'card' | 'board';
export type PropertyOp = 'eq' | 'neq' | 'contains' | 'gt' | 'lt' | 'isEmpty' | 'isNotEmpty';

export type ViewFilter =
  | { kind: 'tag'; tag: string }
  | { kind: 'path'; prefix: string }
  | { kind: 'property'; key: string; op: PropertyOp; value?: string }
  | { kind: 'noteList'; paths: string[] };

export type FilterNode = { leaf: ViewFilter } | { op: 'and' | 'or' | 'not'; children: FilterNode[] };

export type SummaryKind =
  | 'count' | 'filled' | 'empty' | 'percentFilled' | 'unique'
  | 'sum' | 'avg' | 'median' | 'min' | 'max' | 'range'
  | 'earliest' | 'latest' | 'rangeDays'
  | 'checked' | 'unchecked' | 'percentChecked';

export interface ViewDefinition {
  version: 1;
  name: string;
  type: ViewType;
  filters: ViewFilter[];
  match: 'all' | 'any';
  sort: { key: string; direction: 'asc' | 'desc' };
  group?: string;
  columns: string[];
  columnWidths?: Record<string, number>;
  filterTree?: FilterNode;
  limit?: number;
  summaries?: Record<string, SummaryKind>;
}

export const OPERATOR_LABELS: Readonly<Record<PropertyOp, string>> = {
  eq: 'is',
  neq: 'is not',
  contains: 'contains',
  gt: 'greater than',
  lt: 'less than',
  isEmpty: 'is empty',
  isNotEmpty: 'is not empty',
};

export const SUMMARY_LABELS: Readonly<Record<SummaryKind, string>> = {
  count: 'Count',
  filled: 'Filled',
  empty: 'Empty',
  percentFilled: 'Percent Filled',
  unique: 'Unique',
  sum: 'Sum',
  avg: 'Average',
  median: 'Median',
  min: 'Min',
  max: 'Max',
  range: 'Range',
  earliest: 'Earliest',
  latest: 'Latest',
  rangeDays: 'Date Range',
  checked: 'Checked',
  unchecked: 'Unchecked',
  percentChecked: 'Percent Checked',
};

export const MAX_TREE_DEPTH = 20;
export const MAX_LIMIT = 100_000;
export const COLUMN_WIDTH = { min: 60, max: 800 } as const;
export const DEFAULT_VIEW_NAME = 'Untitled View';

export const INVALID_DEFINITION = 'This view could not be opened: its saved data is not valid.';
export const newerVersionMessage = (v: string) =>
  `This view was saved in a format this version of Vellumly does not understand (version ${v}). It may have been created by a newer version of the app.`;

export class ViewDefinitionError extends Error {}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === 'string';

export function newViewDefinition(name: string, type: ViewType): ViewDefinition {
  return { version: 1, name, type, filters: [], match: 'all', sort: { key: 'title', direction: 'asc' }, columns: [] };
}

export function readFilter(v: unknown): ViewFilter | null {
  if (!isObject(v)) return null;
  switch (v.kind) {
    case 'tag':
      return isText(v.tag) ? { kind: 'tag', tag: v.tag } : null;
    case 'path':
      return isText(v.prefix) ? { kind: 'path', prefix: v.prefix } : null;
    case 'property':
      if (!isText(v.key) || !isText(v.op) || !Object.hasOwn(OPERATOR_LABELS, v.op)) return null;
      return {
        kind: 'property',
        key: v.key,
        op: v.op as PropertyOp,
        ...(v.value === undefined || v.value === null ? {} : { value: String(v.value) }),
      };
    case 'noteList':
      return Array.isArray(v.paths) && v.paths.every(isText) ? { kind: 'noteList', paths: [...v.paths] } : null;
    default:
      return null;
  }
}

export function readTree(v: unknown, depth = 1): FilterNode | null {
  if (depth > MAX_TREE_DEPTH || !isObject(v)) return null;
  if ('leaf' in v) {
    const leaf = readFilter(v.leaf);
    return leaf ? { leaf } : null;
  }
  if (v.op !== 'and' && v.op !== 'or' && v.op !== 'not') return null;
  const kids = Array.isArray(v.children) ? v.children : [];
  return { op: v.op, children: kids.map((c) => readTree(c, depth + 1)).filter((c): c is FilterNode => c !== null) };
}

export function normalizeLimit(v: unknown): number | undefined {
  if (typeof v !== 'number' || !Number.isFinite(v) || v < 1) return undefined;
  return Math.min(Math.floor(v), MAX_LIMIT);
}

export function clampWidth(px: number): number {
  return Math.min(COLUMN_WIDTH.max, Math.max(COLUMN_WIDTH.min, Math.round(px)));
}

/** Reads a stored definition; throws `ViewDefinitionError` with the message to show. */
export function parseViewDefinition(text: string): ViewDefinition {
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    throw new ViewDefinitionError(INVALID_DEFINITION);
  }
  if (!isObject(raw)) throw new ViewDefinitionError(INVALID_DEFINITION);
  if (raw.version !== 1) {
    throw new ViewDefinitionError(newerVersionMessage(raw.version === undefined ? 'unknown' : String(raw.version)));
  }
  return normalizeDefinition(raw);
}

function normalizeDefinition(raw: Record<string, unknown>): ViewDefinition {
  const formulas = isObject(raw.formulas) ? raw.formulas : {};
  const def: ViewDefinition = {
    version: 1,
    name: isText(raw.name) && raw.name.trim() !== '' ? raw.name : DEFAULT_VIEW_NAME,
    type: raw.type === 'card' || raw.type === 'board' || raw.type === 'table' ? raw.type : 'table',
    filters: (Array.isArray(raw.filters) ? raw.filters : []).map(readFilter).filter((f): f is ViewFilter => f !== null),
    match: raw.match === 'any' ? 'any' : 'all',
    sort: { key: 'title', direction: 'asc' },
    columns: [],
  };
  const sort = isObject(raw.sort) ? raw.sort : {};
  def.sort = {
    key: isText(sort.key) && sort.key.trim() !== '' ? sort.key : 'title',
    direction: sort.direction === 'desc' ? 'desc' : 'asc',
  };
  if (isText(raw.group) && raw.group.trim() !== '') def.group = raw.group;
  const seen = new Set<string>();
  for (const c of Array.isArray(raw.columns) ? raw.columns : []) {
    if (!isText(c) || c.trim() === '' || c === 'title' || c === 'mtime' || seen.has(c) || Object.hasOwn(formulas, c)) continue;
    seen.add(c);
    def.columns.push(c);
  }
  if (isObject(raw.columnWidths)) {
    const widths: Record<string, number> = {};
    for (const [k, w] of Object.entries(raw.columnWidths)) {
      if (typeof w === 'number' && Number.isFinite(w)) widths[k] = clampWidth(w);
    }
    if (Object.keys(widths).length > 0) def.columnWidths = widths;
  }
  if ('filterTree' in raw) {
    const tree = readTree(raw.filterTree);
    if (tree) def.filterTree = tree;
  }
  const limit = normalizeLimit(raw.limit);
  if (limit !== undefined) def.limit = limit;
  if (isObject(raw.summaries)) {
    const sums: Record<string, SummaryKind> = {};
    for (const [k, kind] of Object.entries(raw.summaries)) {
      if (k.trim() !== '' && isText(kind) && Object.hasOwn(SUMMARY_LABELS, kind)) sums[k] = kind as SummaryKind;
    }
    if (Object.keys(sums).length > 0) def.summaries = sums;
  }
  return def;
}

/** The stored text of a definition. */
export function serializeDefinition(def: ViewDefinition): string {
  return JSON.stringify(def);
}

// ---- Query specs ------------------------------------------------------------------------------

export function isUsableFilter(f: ViewFilter): boolean {
  switch (f.kind) {
    case 'tag':
      return f.tag.trim() !== '';
    case 'path':
      return f.prefix.trim() !== '';
    case 'noteList':
      return f.paths.length > 0;
    case 'property':
      return f.key.trim() !== '' && (f.op === 'isEmpty' || f.op === 'isNotEmpty' || (f.value !== undefined && f.value !== ''));
  }
}

/** The tree without unusable leaves and emptied groups; null when nothing is left. */
export function pruneTree(node: FilterNode, depth = 1): FilterNode | null {
  if (depth > MAX_TREE_DEPTH) return null;
  if ('leaf' in node) return isUsableFilter(node.leaf) ? node : null;
  const children = node.children.map((c) => pruneTree(c, depth + 1)).filter((c): c is FilterNode => c !== null);
  return children.length > 0 ? { op: node.op, children } : null;
}

export function buildQuerySpecs(def: ViewDefinition): { filtersJson: string; sortJson: string } {
  const tree = def.filterTree ? pruneTree(def.filterTree) : null;
  const filters = def.filterTree ? [] : def.filters.filter(isUsableFilter);
  const limit = normalizeLimit(def.limit);
  const spec = {
    filters,
    match: def.match,
    ...(tree ? { filterTree: tree } : {}),
    ...(limit !== undefined ? { limit } : {}),
  };
  return { filtersJson: JSON.stringify(spec), sortJson: JSON.stringify({ key: def.sort.key, direction: def.sort.direction }) };
}

// ---- Filter tree as text ----------------------------------------------------------------------

const orDots = (s: string | undefined) => (s === undefined || s.trim() === '' ? '...' : s);

export function filterText(f: ViewFilter): string {
  switch (f.kind) {
    case 'tag':
      return `tag: ${orDots(f.tag)}`;
    case 'path':
      return `path: ${orDots(f.prefix)}`;
    case 'noteList':
      return `${f.paths.length} ${f.paths.length === 1 ? 'note' : 'notes'}`;
    case 'property': {
      const head = `${orDots(f.key)} ${OPERATOR_LABELS[f.op]}`;
      return f.op === 'isEmpty' || f.op === 'isNotEmpty' ? head : `${head} ${orDots(f.value)}`;
    }
  }
}

function nodeText(node: FilterNode): string {
  if ('leaf' in node) return filterText(node.leaf);
  const parts = node.children
    .map((c) => {
      const text = nodeText(c);
      return text !== '' && !('leaf' in c) && c.op !== 'not' ? `(${text})` : text;
    })
    .filter((t) => t !== '');
  if (parts.length === 0) return '';
  if (node.op === 'not') return `NOT (${parts.join(' AND ')})`;
  return parts.join(node.op === 'and' ? ' AND ' : ' OR ');
}

export const NO_CONDITIONS = 'No conditions yet.';

export function filterTreeText(tree: FilterNode | null | undefined): string {
  const text = tree ? nodeText(tree) : '';
  return text === '' ? NO_CONDITIONS : text;
}

// ---- View blocks ------------------------------------------------------------------------------

export type ViewBlock = { kind: 'ref'; name: string } | { kind: 'def'; def: ViewDefinition } | { kind: 'error'; message: string };

export const BLOCK_NOT_JSON = 'This view block is not valid JSON.';
export const BLOCK_NOT_OBJECT = 'This view block must contain a JSON object.';
export const BLOCK_BAD_REF = 'The "view" reference must name a saved view.';
export const BLOCK_UNREADABLE = 'This view block could not be read.';

export function parseViewBlock(text: string): ViewBlock {
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return { kind: 'error', message: BLOCK_NOT_JSON };
  }
  if (!isObject(raw)) return { kind: 'error', message: BLOCK_NOT_OBJECT };
  const keys = Object.keys(raw);
  if (keys.length === 1 && keys[0] === 'view') {
    return isText(raw.view) && raw.view.trim() !== '' ? { kind: 'ref', name: raw.view } : { kind: 'error', message: BLOCK_BAD_REF };
  }
  try {
    return { kind: 'def', def: parseViewDefinition(text) };
  } catch (e) {
    const message = e instanceof Error ? e.message : '';
    return { kind: 'error', message: message || BLOCK_UNREADABLE };
  }
}

/** The fenced block that embeds `def` in a note. */
export function embedBlock(def: ViewDefinition): string {
  return '```vellumly-view\n' + JSON.stringify(def, null, 2) + '\n```';
}

export const EXAMPLE_BLOCK_DEFINITION = {
  version: 1,
  name: '',
  type: 'table',
  filters: [{ kind: 'tag', tag: 'example' }],
  match: 'all',
  sort: { key: 'title', direction: 'asc' },
  columns: [],
} as const;

/** What "Insert View Block" puts at the cursor. */
export function insertedViewBlock(): string {
  return '\n```vellumly-view\n' + JSON.stringify(EXAMPLE_BLOCK_DEFINITION, null, 2) + '\n```\n';
}

// ---- Context variables ------------------------------------------------------------------------

const CONTEXT_PREFIX = 'this.file.';

function filterTexts(f: ViewFilter): string[] {
  switch (f.kind) {
    case 'tag':
      return [f.tag];
    case 'path':
      return [f.prefix];
    case 'property':
      return f.value === undefined ? [] : [f.value];
    case 'noteList':
      return f.paths;
  }
}

function treeFilters(node: FilterNode | undefined): ViewFilter[] {
  if (!node) return [];
  return 'leaf' in node ? [node.leaf] : node.children.flatMap(treeFilters);
}

/** Fills "this.file.path", ".folder", ".name" and a note list's ".inlinks" from the host note. */
export async function applyContextVariables(
  def: ViewDefinition,
  hostPath: string,
  backlinks: (path: string) => Promise<string[]>,
): Promise<ViewDefinition> {
  const all = [...def.filters, ...treeFilters(def.filterTree)];
  if (!all.some((f) => filterTexts(f).some((t) => t.startsWith(CONTEXT_PREFIX)))) return def;
  const path = hostPath.replaceAll('\\', '/');
  const cut = path.lastIndexOf('/');
  const folder = cut < 0 ? '' : path.slice(0, cut);
  const last = path.slice(cut + 1);
  const dot = last.lastIndexOf('.');
  const name = dot > 0 ? last.slice(0, dot) : last;
  const values: Record<string, string> = { 'this.file.path': path, 'this.file.folder': folder, 'this.file.name': name };
  let inlinks: Promise<string[]> | null = null;
  const sub = (t: string) => values[t] ?? t;
  const apply = async (f: ViewFilter): Promise<ViewFilter> => {
    switch (f.kind) {
      case 'tag':
        return { ...f, tag: sub(f.tag) };
      case 'path':
        return { ...f, prefix: sub(f.prefix) };
      case 'property':
        return f.value === undefined ? f : { ...f, value: sub(f.value) };
      case 'noteList': {
        const out: string[] = [];
        for (const p of f.paths) {
          if (p === 'this.file.inlinks') {
            inlinks ??= backlinks(hostPath).catch(() => []);
            out.push(...(await inlinks));
          } else out.push(sub(p));
        }
        return { ...f, paths: out };
      }
    }
  };
  const applyNode = async (n: FilterNode): Promise<FilterNode> =>
    'leaf' in n ? { leaf: await apply(n.leaf) } : { op: n.op, children: await Promise.all(n.children.map(applyNode)) };
  return {
    ...def,
    filters: await Promise.all(def.filters.map(apply)),
    ...(def.filterTree ? { filterTree: await applyNode(def.filterTree) } : {}),
  };
}
