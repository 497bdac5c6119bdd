// From a chart definition to the chart library's option, and the option fitted to its box.
import { cellNumber, cleanChartSpec, type Cell, type ChartData, type ChartDefinition, type JsonObject, type TemplateId } from './definition';
import { DEFAULT_COLOURS, paletteColours, type ChartColours } from './theme';

// Options are deep, loosely typed trees of the chart library's; they are built and read here only.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Opt = { [key: string]: any };

export const NARROW_WIDTH = 560;
/** The size a chart is drawn at while its box has none yet. */
export const DEFAULT_WIDTH = 560;
export const DEFAULT_HEIGHT = 320;

const label = (cell: Cell | undefined) => String(cell ?? '');

function categoryChart(data: ChartData, series: (name: string, values: number[], column: number) => Opt): Opt {
  return {
    tooltip: { trigger: 'axis' },
    legend: {},
    xAxis: { type: 'category', data: data.rows.map((r) => label(r[0])) },
    yAxis: { type: 'value' },
    series: data.columns.slice(1).map((name, i) => series(name, data.rows.map((r) => cellNumber(r[i + 1])), i + 1)),
  };
}

function waterfall(data: ChartData): Opt {
  let running = 0;
  const base: number[] = [];
  const rise: (number | string)[] = [];
  const fall: (number | string)[] = [];
  for (const row of data.rows) {
    const v = cellNumber(row[1]);
    if (v >= 0) {
      base.push(running);
      rise.push(v);
      fall.push('-');
    } else {
      base.push(running + v);
      rise.push('-');
      fall.push(-v);
    }
    running += v;
  }
  const hidden = { borderColor: 'transparent', color: 'transparent' };
  return {
    tooltip: { trigger: 'axis' },
    legend: { data: ['Increase', 'Decrease'] },
    xAxis: { type: 'category', data: data.rows.map((r) => label(r[0])) },
    yAxis: { type: 'value' },
    series: [
      { name: 'Base', type: 'bar', stack: 'total', itemStyle: hidden, emphasis: { itemStyle: hidden }, tooltip: { show: false }, data: base },
      { name: 'Increase', type: 'bar', stack: 'total', data: rise },
      { name: 'Decrease', type: 'bar', stack: 'total', data: fall },
    ],
  };
}

/** Links in row order, leaving out self-links and any link that would close a cycle. */
export function sankeyLinks(rows: Cell[][]): { nodes: string[]; links: { source: string; target: string; value: number }[] } {
  const nodes: string[] = [];
  const seen = new Set<string>();
  const next = new Map<string, string[]>();
  const links: { source: string; target: string; value: number }[] = [];
  const reaches = (from: string, to: string) => {
    const stack = [from];
    const visited = new Set<string>();
    while (stack.length > 0) {
      const n = stack.pop() as string;
      if (n === to) return true;
      if (visited.has(n)) continue;
      visited.add(n);
      stack.push(...(next.get(n) ?? []));
    }
    return false;
  };
  for (const row of rows) {
    const source = label(row[0]);
    const target = label(row[1]);
    for (const name of [source, target]) {
      if (!seen.has(name)) {
        seen.add(name);
        nodes.push(name);
      }
    }
    if (source === target || reaches(target, source)) continue;
    next.set(source, [...(next.get(source) ?? []), target]);
    links.push({ source, target, value: cellNumber(row[2]) });
  }
  return { nodes, links };
}

export function gaugeMax(value: number): number {
  return value <= 100 ? 100 : 10 ** (Math.floor(Math.log10(value)) + 1);
}

function templateOption(template: TemplateId, data: ChartData): Opt {
  const { columns, rows } = data;
  switch (template) {
    case 'bar':
      return categoryChart(data, (name, values) => ({ name, type: 'bar', data: values }));
    case 'horizontal-bar': {
      const o = categoryChart(data, (name, values) => ({ name, type: 'bar', data: values }));
      [o.xAxis, o.yAxis] = [o.yAxis, o.xAxis];
      return o;
    }
    case 'stacked-bar':
      return categoryChart(data, (name, values) => ({ name, type: 'bar', stack: 'total', data: values }));
    case 'stacked-100': {
      const totals = rows.map((r) => r.slice(1).reduce<number>((s, c) => s + cellNumber(c), 0));
      const o = categoryChart(data, (name, values) => ({
        name,
        type: 'bar',
        stack: 'total',
        data: values.map((v, i) => ((totals[i] ?? 0) === 0 ? 0 : (v / (totals[i] as number)) * 100)),
      }));
      o.yAxis = { type: 'value', max: 100, axisLabel: { formatter: '{value}%' } };
      o.tooltip = { trigger: 'axis', valueFormatter: (v: unknown) => `${typeof v === 'number' ? Math.round(v * 10) / 10 : String(v)}%` };
      return o;
    }
    case 'combo': {
      const o = categoryChart(data, (name, values, column) =>
        column === 1 ? { name, type: 'bar', data: values } : { name, type: 'line', smooth: true, yAxisIndex: 1, data: values },
      );
      o.yAxis = [
        { type: 'value', name: columns[1] ?? '' },
        { type: 'value', name: columns[2] ?? '' },
      ];
      return o;
    }
    case 'waterfall':
      return waterfall(data);
    case 'funnel':
      return {
        tooltip: { trigger: 'item' },
        legend: {},
        series: [
          {
            type: 'funnel',
            left: '28%',
            width: '42%',
            top: 56,
            bottom: 32,
            minSize: '4%',
            label: { position: 'right' },
            labelLine: { length: 18 },
            data: rows.map((r) => ({ name: label(r[0]), value: cellNumber(r[1]) })),
          },
        ],
      };
    case 'line':
      return categoryChart(data, (name, values) => ({ name, type: 'line', smooth: true, data: values }));
    case 'area':
      return categoryChart(data, (name, values) => ({ name, type: 'line', smooth: true, areaStyle: {}, data: values }));
    case 'pie':
      return {
        tooltip: { trigger: 'item' },
        legend: {},
        series: [{ type: 'pie', radius: ['35%', '65%'], data: rows.map((r) => ({ name: label(r[0]), value: cellNumber(r[1]) })) }],
      };
    case 'scatter':
      return {
        tooltip: { trigger: 'item' },
        legend: {},
        xAxis: { type: 'value' },
        yAxis: { type: 'value' },
        series: columns.slice(1).map((name, i) => ({ name, type: 'scatter', data: rows.map((r) => [cellNumber(r[0]), cellNumber(r[i + 1])]) })),
      };
    case 'heatmap': {
      const xs: string[] = [];
      const ys: string[] = [];
      for (const r of rows) {
        if (!xs.includes(label(r[0]))) xs.push(label(r[0]));
        if (!ys.includes(label(r[1]))) ys.push(label(r[1]));
      }
      const cells = rows.map((r) => [xs.indexOf(label(r[0])), ys.indexOf(label(r[1])), cellNumber(r[2])]);
      const max = Math.max(1, ...cells.map((c) => c[2] as number));
      return {
        tooltip: {},
        xAxis: { type: 'category', data: xs },
        yAxis: { type: 'category', data: ys },
        visualMap: { min: 0, max, orient: 'horizontal', left: 'center', calculable: true },
        series: [{ type: 'heatmap', data: cells, label: { show: true } }],
      };
    }
    case 'radar': {
      const indicator = columns.slice(1).map((name, i) => ({
        name,
        max: Math.ceil(1.1 * Math.max(1, ...rows.map((r) => cellNumber(r[i + 1])))),
      }));
      return {
        tooltip: {},
        legend: {},
        radar: { indicator },
        series: [{ type: 'radar', data: rows.map((r) => ({ name: label(r[0]), value: columns.slice(1).map((_, i) => cellNumber(r[i + 1])) })) }],
      };
    }
    case 'gauge': {
      const first = rows[0] ?? [];
      const value = cellNumber(first[1]);
      return {
        series: [
          {
            type: 'gauge',
            min: 0,
            max: gaugeMax(value),
            center: ['50%', '58%'],
            radius: '78%',
            progress: { show: true, width: 14 },
            axisLine: { lineStyle: { width: 14 } },
            axisTick: { distance: -18, length: 5 },
            splitLine: { distance: -22, length: 12 },
            axisLabel: { distance: 22, fontSize: 11 },
            pointer: { length: '62%', width: 5 },
            title: { offsetCenter: [0, '76%'], fontSize: 13 },
            detail: { offsetCenter: [0, '44%'], fontSize: 26 },
            data: [{ name: label(first[0]), value }],
          },
        ],
      };
    }
    case 'sankey': {
      const { nodes, links } = sankeyLinks(rows);
      return { tooltip: { trigger: 'item' }, series: [{ type: 'sankey', data: nodes.map((name) => ({ name })), links }] };
    }
    case 'candlestick':
      return {
        tooltip: { trigger: 'axis' },
        xAxis: { type: 'category', data: rows.map((r) => label(r[0])) },
        yAxis: { type: 'value', scale: true },
        series: [{ type: 'candlestick', data: rows.map((r) => [1, 2, 3, 4].map((i) => cellNumber(r[i]))) }],
      };
  }
}

const STYLE_KEYS = ['itemStyle', 'lineStyle', 'areaStyle'] as const;

/** A spec's own colours and titles give way to the user's options and the theme. */
function specOption(spec: JsonObject): Opt {
  const o: Opt = cleanChartSpec(spec);
  delete o.color;
  delete o.backgroundColor;
  delete o.title;
  delete o.legend;
  const series = Array.isArray(o.series) ? o.series : o.series && typeof o.series === 'object' ? [o.series] : [];
  for (const s of series) {
    if (!s || typeof s !== 'object') continue;
    if ('color' in s) delete s.color;
    for (const key of STYLE_KEYS) {
      const style = s[key];
      if (!style || typeof style !== 'object' || Array.isArray(style)) {
        if (key in s) delete s[key];
        continue;
      }
      delete style.color;
      delete style.borderColor;
      if (Object.keys(style).length === 0) delete s[key];
    }
  }
  return o;
}

const asList = (v: unknown): Opt[] => (Array.isArray(v) ? v : v && typeof v === 'object' ? [v as Opt] : []);

function luminance(hex: string): number | null {
  const m = /^#([0-9a-f]{6})$/i.exec(hex.trim()) ?? /^#([0-9a-f]{3})$/i.exec(hex.trim());
  if (!m) return null;
  const h = (m[1] as string).length === 3 ? [...(m[1] as string)].map((c) => c + c).join('') : (m[1] as string);
  const [r, g, b] = [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16)) as [number, number, number];
  return (299 * r + 587 * g + 114 * b) / 255000;
}

const INSIDE = new Set([undefined, 'inside', 'insideLeft', 'insideRight', 'inner']);

function funnelLabelColours(o: Opt, colours: ChartColours): void {
  const palette: string[] = Array.isArray(o.color) ? o.color : paletteColours('brand', colours);
  const textL = luminance(colours.text);
  const bgL = luminance(colours.bg);
  for (const s of asList(o.series)) {
    if (s.type !== 'funnel' || !Array.isArray(s.data)) continue;
    s.data = s.data.map((item: unknown, index: number) => {
      const entry: Opt = item && typeof item === 'object' && !Array.isArray(item) ? { ...(item as Opt) } : { value: item };
      const position = entry.label?.position ?? s.label?.position;
      if (!INSIDE.has(position)) return entry;
      const itemL = luminance(palette[index % palette.length] ?? '');
      if (itemL === null || textL === null || bgL === null) return entry;
      const colour = Math.abs(textL - itemL) >= Math.abs(bgL - itemL) ? colours.text : colours.bg;
      entry.label = { ...(entry.label ?? {}), color: colour };
      return entry;
    });
  }
}

export function buildChartOption(def: ChartDefinition, colours: ChartColours = DEFAULT_COLOURS): Opt {
  const o: Opt = def.spec ? specOption(def.spec) : templateOption(def.template, def.data);
  const options = def.options;
  if (options) {
    if (options.title) o.title = { ...(o.title ?? {}), text: options.title };
    if (options.legend === false) o.legend = { ...(o.legend ?? {}), show: false };
    const legendShown = o.legend !== undefined && o.legend.show !== false;
    if (options.xLabel || options.yLabel) {
      const xAxis = asList(o.xAxis)[0];
      const yAxis = asList(o.yAxis)[0];
      if (options.xLabel && xAxis) Object.assign(xAxis, { name: options.xLabel, nameLocation: 'middle', nameGap: 32 });
      if (options.yLabel && yAxis) Object.assign(yAxis, { name: options.yLabel, nameLocation: 'middle', nameGap: 48, nameRotate: 90 });
      if (legendShown) o.legend = { ...o.legend, bottom: 0 };
      let movedMap = false;
      for (const vm of asList(o.visualMap)) {
        if (vm.orient === 'horizontal' && vm.top === undefined && vm.bottom === undefined) {
          vm.bottom = legendShown ? 26 : 0;
          movedMap = true;
        }
      }
      const bottom = (options.xLabel ? 56 : 32) + (legendShown ? 26 : 0) + (movedMap ? 52 : 0);
      const own = o.grid && typeof o.grid === 'object' && !Array.isArray(o.grid) ? o.grid : {};
      o.grid = { containLabel: true, left: options.yLabel ? 64 : 16, right: 24, top: 48, bottom, ...own };
    }
    if (options.background) {
      o.backgroundColor = options.background;
      o.darkMode = 'auto';
    }
    if (options.palette && options.palette !== 'brand') o.color = paletteColours(options.palette, colours);
  }
  funnelLabelColours(o, colours);
  return o;
}

function setDefault(target: Opt, key: string, value: unknown): void {
  if (target[key] === undefined) target[key] = value;
}

function percent(value: number): string {
  return `${Math.round(value)}%`;
}

export function fitChartOption(option: Opt, size: { width: number; height: number }): Opt {
  const o: Opt = { ...option };
  const { width: w, height: h } = size;
  const narrow = w < NARROW_WIDTH;
  const hasTitle = asList(o.title).some((t) => typeof t.text === 'string' && t.text !== '');
  if (hasTitle) {
    const t: Opt = { ...(asList(o.title)[0] as Opt) };
    setDefault(t, 'top', 0);
    setDefault(t, 'left', 'center');
    t.textStyle = { ...(t.textStyle ?? {}) };
    setDefault(t.textStyle, 'fontSize', narrow ? 14 : 16);
    setDefault(t.textStyle, 'width', w - 16);
    setDefault(t.textStyle, 'overflow', 'truncate');
    o.title = t;
  }
  const legendShown = o.legend !== undefined && !asList(o.legend).some((l) => l.show === false);
  if (legendShown) {
    const l: Opt = { ...(asList(o.legend)[0] ?? {}) };
    setDefault(l, 'bottom', 0);
    setDefault(l, 'left', 'center');
    setDefault(l, 'type', 'scroll');
    setDefault(l, 'itemWidth', narrow ? 14 : 18);
    setDefault(l, 'itemHeight', narrow ? 9 : 11);
    l.textStyle = { ...(l.textStyle ?? {}) };
    setDefault(l.textStyle, 'fontSize', narrow ? 11 : 12);
    o.legend = l;
  }
  const top = (hasTitle ? 34 : 8) + 8;
  let placedMap = false;
  if (o.visualMap !== undefined) {
    o.visualMap = asList(o.visualMap).map((vm) => {
      const copy = { ...vm };
      if (copy.show !== false && copy.orient === 'horizontal' && copy.top === undefined && copy.bottom === undefined) {
        copy.bottom = legendShown ? 30 : 0;
        placedMap = true;
      }
      return copy;
    });
  }
  const bottom = (legendShown ? 30 : 0) + (placedMap ? 52 : 0) + 8;
  const centreY = percent(((top + (h - top - bottom) / 2) / h) * 100);
  if (o.xAxis !== undefined || o.yAxis !== undefined) {
    const own = o.grid && typeof o.grid === 'object' && !Array.isArray(o.grid) ? o.grid : {};
    o.grid = { containLabel: true, left: 8, right: narrow ? 12 : 20, top, bottom: Math.max(bottom, 8), ...own };
    const x = asList(o.xAxis)[0];
    if (narrow && x && x.type === 'category' && Array.isArray(x.data) && x.data.length > 4) {
      const xs = asList(o.xAxis).map((a, i) => (i === 0 ? { ...a, axisLabel: { rotate: 30, interval: 0, fontSize: 10, ...(a.axisLabel ?? {}) } } : a));
      o.xAxis = Array.isArray(o.xAxis) ? xs : xs[0];
    }
  }
  const fitSeries = (s: Opt): Opt => {
    const c: Opt = { ...s };
    switch (c.type) {
      case 'pie':
        if (narrow) {
          c.label = { show: false, ...(c.label ?? {}) };
          c.labelLine = { show: false, ...(c.labelLine ?? {}) };
        } else {
          c.label = { width: Math.max(70, 0.16 * w), overflow: 'truncate', ...(c.label ?? {}) };
        }
        setDefault(c, 'center', ['50%', centreY]);
        c.radius = narrow ? ['36%', '60%'] : ['40%', '68%'];
        break;
      case 'funnel':
        c.top = top;
        c.bottom = bottom;
        if (narrow && legendShown) {
          c.label = { ...(c.label ?? {}), show: false };
          c.left = '15%';
          c.width = '70%';
        } else {
          setDefault(c, 'left', '10%');
          setDefault(c, 'right', '10%');
        }
        break;
      case 'gauge':
        c.radius = narrow ? '88%' : '92%';
        c.center = ['50%', centreY];
        c.detail = { ...(c.detail ?? {}), fontSize: narrow ? 20 : 26, offsetCenter: [0, '62%'] };
        c.title = { ...(c.title ?? {}), fontSize: narrow ? 11 : 13, offsetCenter: [0, '88%'] };
        if (narrow) c.axisLabel = { ...(c.axisLabel ?? {}), fontSize: 9, distance: 12 };
        break;
      case 'sankey':
        setDefault(c, 'left', 8);
        setDefault(c, 'right', narrow ? 60 : 90);
        setDefault(c, 'top', top);
        setDefault(c, 'bottom', Math.max(bottom, 8));
        c.label = { width: narrow ? 56 : 88, overflow: 'truncate', fontSize: narrow ? 10 : 12, ...(c.label ?? {}) };
        break;
    }
    return c;
  };
  if (o.series !== undefined) o.series = Array.isArray(o.series) ? o.series.map(fitSeries) : fitSeries(o.series);
  if (o.radar !== undefined) {
    o.radar = asList(o.radar).map((r) => ({
      radius: narrow ? '55%' : '62%',
      center: ['50%', centreY],
      axisName: { fontSize: narrow ? 10 : 12, width: narrow ? 64 : 110, overflow: 'truncate' },
      ...r,
    }));
  }
  return o;
}

// Table to chart data --------------------------------------------------------------------------

const UNESCAPED_BAR = /(^|[^\\])\|/;

function stripInline(cell: string): string {
  return cell
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/`([^`]*)`/g, '$1')
    .replace(/~~(.*?)~~/g, '$1')
    .replace(/(\*\*|__)(.*?)\1/g, '$2')
    .replace(/(\*|_)(.*?)\1/g, '$2')
    .trim();
}

function splitRow(line: string): string[] {
  const cells = line
    .trim()
    .replace(/\\\|/g, '\u0000')
    .split('|')
    .map((c) => c.replace(/\u0000/g, '|'));
  if (cells.length > 1 && (cells[0] ?? '').trim() === '') cells.shift();
  if (cells.length > 1 && (cells[cells.length - 1] ?? '').trim() === '') cells.pop();
  return cells.map(stripInline);
}

const NUMERIC = /^[-+]?(?:\d+\.?\d*|\.\d+)(?:e[-+]?\d+)?$/i;

export function tableToChartData(markdown: string): ChartData | null {
  const lines = markdown.replace(/\r/g, '').split('\n');
  while (lines.length > 0 && (lines[0] ?? '').trim() === '') lines.shift();
  while (lines.length > 0 && (lines[lines.length - 1] ?? '').trim() === '') lines.pop();
  if (lines.length < 3 || !UNESCAPED_BAR.test(lines[0] as string) || !UNESCAPED_BAR.test(lines[1] as string)) return null;
  const columns = splitRow(lines[0] as string);
  const separators = splitRow(lines[1] as string);
  if (separators.length !== columns.length || !separators.every((c) => /^:?-+:?$/.test(c))) return null;
  const rows: Cell[][] = [];
  for (const line of lines.slice(2)) {
    if (line.trim() === '' || !UNESCAPED_BAR.test(line)) break;
    const cells = splitRow(line);
    rows.push(columns.map((_, i) => {
      const cell = (cells[i] ?? '').trim();
      return NUMERIC.test(cell) ? Number(cell) : cell;
    }));
  }
  return rows.length === 0 ? null : { columns, rows };
}

const allNumbers = (rows: Cell[][], column: number) => rows.length > 0 && rows.every((r) => typeof r[column] === 'number');
const noNumbers = (rows: Cell[][], column: number) => rows.every((r) => typeof r[column] !== 'number');

export function guessChartTemplate(data: ChartData): TemplateId {
  const n = data.columns.length;
  const { rows } = data;
  if (n === 2 && allNumbers(rows, 1) && rows.length <= 8) return 'pie';
  if (n === 5 && [1, 2, 3, 4].every((c) => allNumbers(rows, c))) return 'candlestick';
  if (n === 3 && allNumbers(rows, 2) && noNumbers(rows, 0) && noNumbers(rows, 1)) return 'heatmap';
  return 'bar';
}
