// The chart block format: a small data table, a template or an AI-written specification, and a
// few display options. Everything read from a note is validated and cleaned here.

export type Cell = string | number;

export interface ChartData {
  columns: string[];
  rows: Cell[][];
}

export const PALETTE_IDS = ['brand', 'warm', 'cool', 'mono', 'vivid', 'pastel', 'forest', 'berry'] as const;
export type PaletteId = (typeof PALETTE_IDS)[number];

export interface ChartOptions {
  title?: string;
  legend?: boolean;
  xLabel?: string;
  yLabel?: string;
  background?: string;
  palette?: PaletteId;
}

export type JsonObject = { [key: string]: unknown };

export interface ChartDefinition {
  version: 1;
  data: ChartData;
  template: TemplateId;
  prompt?: string;
  spec?: JsonObject;
  options?: ChartOptions;
}

export const TEMPLATE_IDS = [
  'bar',
  'horizontal-bar',
  'stacked-bar',
  'stacked-100',
  'combo',
  'waterfall',
  'funnel',
  'line',
  'area',
  'pie',
  'scatter',
  'heatmap',
  'radar',
  'gauge',
  'sankey',
  'candlestick',
] as const;
export type TemplateId = (typeof TEMPLATE_IDS)[number];

export const MAX_ROWS = 2000;
export const MAX_SPEC_DEPTH = 64;

export const CHART_ERRORS = {
  notJson: 'Chart block is not valid JSON.',
  notObject: 'Chart block must be a JSON object.',
  tooComplex: 'Chart spec is too complex.',
  columns: 'Chart data needs a "columns" array of strings.',
  rows: 'Chart data needs "rows" as arrays of text or numbers.',
} as const;

export const CHART_FAILED_TITLE = 'Chart could not be shown.';

export function isTemplateId(id: unknown): id is TemplateId {
  return typeof id === 'string' && (TEMPLATE_IDS as readonly string[]).includes(id);
}

// Keys that could carry code, HTML, links or page-level drawing into the window. The chart
// library would run a "formatter" function or render "extraCssText" and rich tooltips as HTML;
// "link"/"sublink"/"target" open pages; "graphic" and "toolbox" draw and act outside the data.
const DROPPED_KEYS = new Set([
  '__proto__',
  'constructor',
  'prototype',
  'formatter',
  'valueFormatter',
  'extraCssText',
  'renderMode',
  'link',
  'sublink',
  'target',
  'graphic',
  'toolbox',
]);

const DROP = Symbol('drop');

function cleanValue(value: unknown, depth: number): unknown {
  if (depth > MAX_SPEC_DEPTH) return DROP;
  if (value === null || typeof value === 'string' || typeof value === 'boolean') return value;
  if (typeof value === 'number') return Number.isFinite(value) ? value : DROP;
  if (Array.isArray(value)) {
    const out: unknown[] = [];
    for (const item of value) {
      const cleaned = cleanValue(item, depth + 1);
      if (cleaned !== DROP) out.push(cleaned);
    }
    return out;
  }
  if (typeof value === 'object') {
    const out: JsonObject = {};
    for (const [key, item] of Object.entries(value as JsonObject)) {
      if (DROPPED_KEYS.has(key)) continue;
      const cleaned = cleanValue(item, depth + 1);
      if (cleaned !== DROP) out[key] = cleaned;
    }
    return out;
  }
  return DROP;
}

/** A pure-data copy of an ECharts option: no functions, no HTML hooks, no links, bounded depth. */
export function cleanChartSpec(spec: JsonObject): JsonObject {
  const cleaned = cleanValue(spec, 1);
  return cleaned !== DROP && cleaned !== null && typeof cleaned === 'object' && !Array.isArray(cleaned) ? (cleaned as JsonObject) : {};
}

const BACKGROUND = /^(transparent|#(?:[0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8}))$/i;

function readOptions(raw: unknown): ChartOptions | undefined {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return undefined;
  const o = raw as JsonObject;
  const out: ChartOptions = {};
  if (typeof o.title === 'string') out.title = o.title;
  if (typeof o.legend === 'boolean') out.legend = o.legend;
  if (typeof o.xLabel === 'string') out.xLabel = o.xLabel;
  if (typeof o.yLabel === 'string') out.yLabel = o.yLabel;
  if (typeof o.background === 'string' && BACKGROUND.test(o.background)) out.background = o.background;
  if (typeof o.palette === 'string' && (PALETTE_IDS as readonly string[]).includes(o.palette)) out.palette = o.palette as PaletteId;
  return out;
}

export interface ParsedChart {
  def: ChartDefinition | null;
  error: string | null;
}

export function parseChartBlock(text: string): ParsedChart {
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return { def: null, error: CHART_ERRORS.notJson };
  }
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return { def: null, error: CHART_ERRORS.notObject };
  const obj = raw as JsonObject;
  const data = obj.data && typeof obj.data === 'object' ? (obj.data as JsonObject) : {};
  const { columns, rows } = data;
  if (!Array.isArray(columns) || !columns.every((c) => typeof c === 'string')) return { def: null, error: CHART_ERRORS.columns };
  if (!Array.isArray(rows) || !rows.every((r) => Array.isArray(r) && r.every((c) => typeof c === 'string' || typeof c === 'number'))) {
    return { def: null, error: CHART_ERRORS.rows };
  }
  const def: ChartDefinition = {
    version: 1,
    data: { columns: columns as string[], rows: (rows as Cell[][]).slice(0, MAX_ROWS) },
    template: isTemplateId(obj.template) ? obj.template : 'bar',
  };
  if (typeof obj.prompt === 'string') def.prompt = obj.prompt;
  if (obj.spec && typeof obj.spec === 'object' && !Array.isArray(obj.spec)) {
    try {
      def.spec = cleanChartSpec(obj.spec as JsonObject);
    } catch {
      return { def: null, error: CHART_ERRORS.tooComplex };
    }
  }
  const options = readOptions(obj.options);
  if (options) def.options = options;
  return { def, error: null };
}

export const DEFAULT_DEFINITION: ChartDefinition = {
  version: 1,
  data: { columns: ['Label', 'Value'], rows: [['', 0], ['', 0], ['', 0]] },
  template: 'bar',
};

/** A cell as a number: numbers as they are, text read as a decimal from its start, else 0. */
export function cellNumber(cell: Cell | undefined): number {
  if (typeof cell === 'number') return cell;
  const n = Number.parseFloat(cell ?? '');
  return Number.isFinite(n) ? n : 0;
}

export function chartBlockText(data: ChartData, template: string): string {
  const json = JSON.stringify({ version: 1, data, template: isTemplateId(template) ? template : 'bar' }, null, 2);
  return '```chart\n' + json + '\n```';
}
