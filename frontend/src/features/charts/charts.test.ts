import { describe, expect, it } from 'vitest';
import { cellNumber, chartBlockText, cleanChartSpec, parseChartBlock, type ChartDefinition } from './definition';
import { buildChartOption, fitChartOption, gaugeMax, guessChartTemplate, sankeyLinks, tableToChartData } from './options';

const def = (over: Partial<ChartDefinition>): ChartDefinition => ({
  version: 1,
  data: { columns: ['Label', 'Value'], rows: [['a', 1]] },
  template: 'bar',
  ...over,
});

describe('cleaning a chart specification', () => {
  it('drops code hooks, HTML hooks, links and page drawing at any depth', () => {
    const spec = JSON.parse(`{
      "tooltip": {"formatter": "<img src=x onerror=alert(1)>", "extraCssText": "x", "renderMode": "html", "show": true},
      "title": {"link": "https://evil.example", "sublink": "https://evil.example", "target": "blank", "text": "T"},
      "graphic": [{"type": "text"}],
      "toolbox": {"feature": {"saveAsImage": {}}},
      "series": [{"type": "bar", "label": {"formatter": "{b}", "show": true}, "tooltip": {"valueFormatter": "x"},
        "data": [1, {"value": 2, "label": {"rich": {"a": {"formatter": "deep"}}}}]}],
      "__proto__": {"polluted": true},
      "constructor": {"prototype": {"polluted": true}}
    }`);
    const cleaned = cleanChartSpec(spec);
    const text = JSON.stringify(cleaned);
    for (const key of ['formatter', 'valueFormatter', 'extraCssText', 'renderMode', 'link', 'sublink', 'target', 'graphic', 'toolbox', 'polluted', 'constructor']) {
      expect(text).not.toContain(`"${key}"`);
    }
    expect(cleaned).toEqual({
      tooltip: { show: true },
      title: { text: 'T' },
      series: [{ type: 'bar', label: { show: true }, tooltip: {}, data: [1, { value: 2, label: { rich: { a: {} } } }] }],
    });
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
  });

  it('drops values deeper than 64 levels and anything that is not plain data', () => {
    let deep: Record<string, unknown> = { leaf: 1 };
    for (let i = 0; i < 70; i++) deep = { n: deep };
    const cleaned = cleanChartSpec({ deep, f: () => 1, u: undefined, inf: Infinity } as Record<string, unknown>);
    expect(JSON.stringify(cleaned)).not.toContain('leaf');
    expect(Object.keys(cleaned)).toEqual(['deep']);
  });

  it('keeps a spec from a block cleaned, and draws it instead of the template', () => {
    const parsed = parseChartBlock(JSON.stringify({
      data: { columns: ['a', 'b'], rows: [] },
      template: 'pie',
      spec: { color: ['red'], series: [{ type: 'line', itemStyle: { color: 'red' }, label: { formatter: 'x' }, data: [1] }] },
    }));
    const option = buildChartOption(parsed.def as ChartDefinition);
    expect(option.color).toBeUndefined();
    expect(option.series).toEqual([{ type: 'line', label: {}, data: [1] }]);
  });
});

describe('parsing chart blocks', () => {
  it.each([
    ['not json', 'Chart block is not valid JSON.'],
    ['[1]', 'Chart block must be a JSON object.'],
    ['{}', 'Chart data needs a "columns" array of strings.'],
    ['{"data": {"columns": ["a", 1], "rows": []}}', 'Chart data needs a "columns" array of strings.'],
    ['{"data": {"columns": ["a"], "rows": [[true]]}}', 'Chart data needs "rows" as arrays of text or numbers.'],
  ])('%s', (text, error) => {
    expect(parseChartBlock(text)).toEqual({ def: null, error });
  });

  it('drops bad options and unknown templates, and keeps at most 2000 rows', () => {
    const rows = Array.from({ length: 2100 }, (_, i) => [`r${i}`, i]);
    const { def } = parseChartBlock(JSON.stringify({
      data: { columns: ['a', 'b'], rows },
      template: 'nonsense',
      options: { title: 'T', legend: 'no', background: 'red', palette: 'cool', xLabel: 3 },
    }));
    expect(def?.template).toBe('bar');
    expect(def?.data.rows).toHaveLength(2000);
    expect(def?.options).toEqual({ title: 'T', palette: 'cool' });
  });
});

describe('chart values and templates', () => {
  it.each<[string | number, number]>([[3, 3], ['3', 3], ['3 kg', 3], ['kg', 0], ['', 0]])('cell %j is %d', (cell, n) => {
    expect(cellNumber(cell)).toBe(n);
  });

  it('keeps only the first of two links that would form a cycle, and skips self-links', () => {
    expect(sankeyLinks([['A', 'B', 1], ['B', 'A', 2], ['C', 'C', 3], ['B', 'C', 4], ['C', 'A', 5]])).toEqual({
      nodes: ['A', 'B', 'C'],
      links: [
        { source: 'A', target: 'B', value: 1 },
        { source: 'B', target: 'C', value: 4 },
      ],
    });
  });

  it.each([[250, 1000], [100, 100], [42, 100], [1001, 10000]])('a gauge value of %d has the maximum %d', (v, max) => {
    expect(gaugeMax(v)).toBe(max);
  });

  it('turns rows into shares of 100 for the 100% stacked template', () => {
    const option = buildChartOption(def({ template: 'stacked-100', data: { columns: ['L', 'a', 'b'], rows: [['x', 1, 3], ['y', 0, 0]] } }));
    expect(option.series.map((s: { data: number[] }) => s.data)).toEqual([[25, 0], [75, 0]]);
    expect(option.yAxis.max).toBe(100);
  });

  it('places axis names and moves the legend when labels are given', () => {
    const option = buildChartOption(def({ options: { xLabel: 'X', yLabel: 'Y', title: 'T' } }));
    expect(option.title.text).toBe('T');
    expect(option.xAxis).toMatchObject({ name: 'X', nameLocation: 'middle', nameGap: 32 });
    expect(option.yAxis).toMatchObject({ name: 'Y', nameRotate: 90, nameGap: 48 });
    expect(option.grid).toEqual({ containLabel: true, left: 64, right: 24, top: 48, bottom: 82 });
    expect(option.legend.bottom).toBe(0);
  });

  it('hides pie labels below 560 pixels and shows them above', () => {
    const option = buildChartOption(def({ template: 'pie' }));
    expect(fitChartOption(option, { width: 400, height: 320 }).series[0].label.show).toBe(false);
    expect(fitChartOption(option, { width: 700, height: 320 }).series[0].label.show).toBeUndefined();
  });
});

describe('tables to chart blocks', () => {
  it('converts a table with a header, a separator and numbers', () => {
    const data = tableToChartData('\n| Month | **Sales** | Cost |\n|:--|--:|---|\n| [Jan](x.md) | 10 | 4 |\n| Feb \\| early | 12.5 |\n\nafter');
    expect(data).toEqual({ columns: ['Month', 'Sales', 'Cost'], rows: [['Jan', 10, 4], ['Feb | early', 12.5, '']] });
    expect(guessChartTemplate(data!)).toBe('bar');
  });

  it.each([
    ['too short', '| a |\n|---|'],
    ['no separator', '| a | b |\n| 1 | 2 |\n| 3 | 4 |'],
    ['separator width differs', '| a | b |\n|---|\n| 1 | 2 |'],
  ])('rejects %s', (_, md) => {
    expect(tableToChartData(md)).toBeNull();
  });

  it.each([
    [['Slice', 'Value'], [['a', 1], ['b', 2]], 'pie'],
    [['d', 'o', 'c', 'l', 'h'], [['2026-01-01', 1, 2, 0, 3]], 'candlestick'],
    [['x', 'y', 'v'], [['a', 'b', 1]], 'heatmap'],
    [['x', 'y'], [['a', 'b']], 'bar'],
  ] as const)('guesses a template for %j', (columns, rows, template) => {
    expect(guessChartTemplate({ columns: [...columns], rows: rows.map((r) => [...r]) })).toBe(template);
  });

  it('writes a block in the fenced format', () => {
    expect(chartBlockText({ columns: ['a', 'b'], rows: [['x', 1]] }, 'nope')).toBe(
      '```chart\n{\n  "version": 1,\n  "data": {\n    "columns": [\n      "a",\n      "b"\n    ],\n    "rows": [\n      [\n        "x",\n        1\n      ]\n    ]\n  },\n  "template": "bar"\n}\n```',
    );
  });
});
