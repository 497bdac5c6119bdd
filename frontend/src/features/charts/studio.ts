// The chart studio's rules: template names and hints, column roles, grid edits, pasted tables
// and the answer of the AI that writes a specification.
import { cleanChartSpec, type Cell, type ChartData, type JsonObject, type TemplateId } from './definition';

export const TEMPLATES: readonly { id: TemplateId; label: string; hint: string }[] = [
  { id: 'bar', label: 'Bar', hint: 'First column: labels. Each other column: one bar series.' },
  { id: 'horizontal-bar', label: 'Horizontal Bar', hint: 'First column: labels, read down the left. Each other column: one bar series. Best for long labels.' },
  { id: 'stacked-bar', label: 'Stacked Bar', hint: 'First column: labels. Other columns stack into one bar.' },
  { id: 'stacked-100', label: '100% Stacked', hint: 'First column: labels. Other columns become shares of 100% within each row.' },
  { id: 'combo', label: 'Bars and Line', hint: 'First column: labels. Second column: bars. Every later column: a line on the right axis.' },
  { id: 'waterfall', label: 'Waterfall', hint: 'First column: step names. Second column: the change at each step, negative for a fall.' },
  { id: 'funnel', label: 'Funnel', hint: 'First column: stage names. Second column: how many reached that stage.' },
  { id: 'line', label: 'Line', hint: 'First column: labels. Each other column: one line.' },
  { id: 'area', label: 'Area', hint: 'First column: labels. Each other column: one filled line.' },
  { id: 'pie', label: 'Pie', hint: 'First column: slice names. Second column: values.' },
  { id: 'scatter', label: 'Scatter', hint: 'First column: x values. Each other column: one point series.' },
  { id: 'heatmap', label: 'Heatmap', hint: 'Three columns: x, y, value.' },
  { id: 'radar', label: 'Radar', hint: 'First column: series names. Each other column: one axis.' },
  { id: 'gauge', label: 'Gauge', hint: 'First row: name and value. Max is the next round number.' },
  { id: 'sankey', label: 'Sankey', hint: 'Three columns: source, target, value.' },
  { id: 'candlestick', label: 'Candlestick', hint: 'Five columns: date, open, close, low, high.' },
];

export const SPEC_HINT = 'Built from your description. Colours, title and labels below still apply. Pick a chart type to start over.';
export const GRID_HINT = 'Paste CSV or TSV anywhere in the grid to fill it. A first line of text becomes the column names.';
export const GENERATE_FAILED = 'Could not generate that chart. Pick a template below instead.';
export const AI_SAMPLE_ROWS = 30;
export const AI_MAX_TOKENS = 2048;

export const STUDIO_SYSTEM_MESSAGE = [
  'You generate Apache ECharts option objects.',
  'Reply with ONE JSON object and nothing else: no prose, no markdown fence.',
  'The JSON must be a valid ECharts option with a "series" array.',
  'Never include JavaScript functions; every value must be plain JSON.',
  'The chart data is provided as columns and rows; inline the values you need.',
  'Do not set color, backgroundColor, title or legend, and do not set itemStyle,',
  'lineStyle or areaStyle colours: the user controls all of those in the editor.',
  'Choose the chart type, the axes and the series only.',
].join(' ');

const FIXED_ROLES: Partial<Record<TemplateId, string[]>> = {
  pie: ['Slice name', 'Value'],
  gauge: ['Dial name', 'Value'],
  heatmap: ['Across', 'Down', 'Value'],
  sankey: ['From', 'To', 'Amount'],
  candlestick: ['Date', 'Open', 'Close', 'Low', 'High'],
  funnel: ['Stage name', 'How many'],
  waterfall: ['Step name', 'Change, minus for a fall'],
};

const SERIES_ROLES: Partial<Record<TemplateId, [string, (k: number) => string]>> = {
  'horizontal-bar': ['Left axis', (k) => `Bars ${k} name`],
  'stacked-100': ['Bottom axis', (k) => `Share ${k} name`],
  radar: ['Series name', (k) => `Axis ${k}`],
  scatter: ['X value', (k) => `Points ${k}`],
  bar: ['Bottom axis', (k) => `Bars ${k} name`],
  'stacked-bar': ['Bottom axis', (k) => `Bars ${k} name`],
  line: ['Bottom axis', (k) => `Line ${k} name`],
  area: ['Bottom axis', (k) => `Line ${k} name`],
};

/** The caption above each column, for a table of n columns under a template. */
export function roleCaptions(template: TemplateId, n: number): string[] {
  const fixed = FIXED_ROLES[template];
  if (fixed) return Array.from({ length: n }, (_, i) => fixed[i] ?? 'Not used');
  if (template === 'combo') return Array.from({ length: n }, (_, i) => (i === 0 ? 'Bottom axis' : i === 1 ? 'Bars name' : `Line ${i - 1} name`));
  const [first, later] = SERIES_ROLES[template] ?? SERIES_ROLES.bar!;
  return Array.from({ length: n }, (_, i) => (i === 0 ? first : later(i)));
}

/** A typed cell: a number when the trimmed text is a finite number, else the text. */
export function cellFromInput(text: string): Cell {
  const trimmed = text.trim();
  if (trimmed !== '' && Number.isFinite(Number(trimmed))) return Number(trimmed);
  return text;
}

export function addRow(data: ChartData): ChartData {
  return { ...data, rows: [...data.rows, data.columns.map((_, i) => (i === 0 ? '' : 0))] };
}

export function addColumn(data: ChartData): ChartData {
  return { columns: [...data.columns, `Column ${data.columns.length + 1}`], rows: data.rows.map((r) => [...r, 0]) };
}

export function deleteColumn(data: ChartData, index: number): ChartData {
  if (data.columns.length <= 2) return data;
  return { columns: data.columns.filter((_, i) => i !== index), rows: data.rows.map((r) => r.filter((_, i) => i !== index)) };
}

export function deleteRow(data: ChartData, index: number): ChartData {
  return { ...data, rows: data.rows.filter((_, i) => i !== index) };
}

function splitCsv(line: string): string[] {
  const cells: string[] = [];
  let cell = '';
  let quoted = false;
  for (let i = 0; i < line.length; i++) {
    const c = line[i];
    if (quoted) {
      if (c === '"' && line[i + 1] === '"') {
        cell += '"';
        i++;
      } else if (c === '"') quoted = false;
      else cell += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') {
      cells.push(cell);
      cell = '';
    } else cell += c;
  }
  cells.push(cell);
  return cells;
}

const isNumberText = (s: string) => s.trim() !== '' && Number.isFinite(Number(s.trim()));

/** A pasted CSV or TSV table as chart data; null for fewer than two lines (an ordinary paste). */
export function parsePastedTable(text: string): ChartData | null {
  const lines = text.replace(/\r/g, '').split('\n').filter((l) => l.trim() !== '');
  if (lines.length < 2) return null;
  const split = (lines[0] as string).includes('\t') ? (l: string) => l.split('\t') : splitCsv;
  const table = lines.map(split);
  const header = table[0] as string[];
  const hasHeader = !header.slice(1).some(isNumberText);
  const body = hasHeader ? table.slice(1) : table;
  const width = Math.max(...table.map((r) => r.length));
  const columns = hasHeader
    ? Array.from({ length: width }, (_, i) => header[i] ?? `Column ${i + 1}`)
    : Array.from({ length: width }, (_, i) => `Column ${i + 1}`);
  const rows = body.map((r) => Array.from({ length: width }, (_, i) => {
    const cell = r[i] ?? '';
    return isNumberText(cell) ? Number(cell.trim()) : cell;
  }));
  return { columns, rows };
}

/** The user message that asks the AI for a chart. */
export function studioUserMessage(data: ChartData, description: string): string {
  let text = 'Data (JSON): ' + JSON.stringify({ columns: data.columns, rows: data.rows.slice(0, AI_SAMPLE_ROWS) });
  if (data.rows.length > AI_SAMPLE_ROWS) text += `\n(${data.rows.length} rows total; sample shown)`;
  return `${text}\nChart request: ${description}`;
}

/** The specification in an AI answer, cleaned; null when the answer is not a usable option. */
export function parseSpecAnswer(answer: string): JsonObject | null {
  const fenced = /^\s*```[\w-]*\s*\n([\s\S]*?)\n?```\s*$/.exec(answer);
  const text = fenced ? (fenced[1] as string) : answer;
  let value: unknown;
  try {
    value = JSON.parse(text.trim());
  } catch {
    return null;
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const spec = cleanChartSpec(value as JsonObject);
  return Array.isArray(spec.series) ? spec : null;
}

/** Sends one chat request (thinking off) and resolves with the whole answer. */
export type GenerateChart = (request: { system: string; user: string; maxTokens: number }) => Promise<string>;
