import { describe, expect, it } from 'vitest';
import type { TemplateId } from './definition';
import { addColumn, addRow, cellFromInput, deleteColumn, parsePastedTable, parseSpecAnswer, roleCaptions, STUDIO_SYSTEM_MESSAGE, studioUserMessage } from './studio';

describe('the chart studio', () => {
  it.each<[TemplateId, number, string[]]>([
    ['pie', 3, ['Slice name', 'Value', 'Not used']],
    ['candlestick', 5, ['Date', 'Open', 'Close', 'Low', 'High']],
    ['waterfall', 2, ['Step name', 'Change, minus for a fall']],
    ['combo', 4, ['Bottom axis', 'Bars name', 'Line 1 name', 'Line 2 name']],
    ['horizontal-bar', 3, ['Left axis', 'Bars 1 name', 'Bars 2 name']],
    ['radar', 3, ['Series name', 'Axis 1', 'Axis 2']],
    ['area', 2, ['Bottom axis', 'Line 1 name']],
  ])('captions the columns of %s', (template, n, captions) => {
    expect(roleCaptions(template, n)).toEqual(captions);
  });

  it('reads a pasted CSV with a header, quotes and short lines', () => {
    expect(parsePastedTable('Name,"Sales, EU"\r\n\r\n"A ""x""",3\nB\n')).toEqual({
      columns: ['Name', 'Sales, EU'],
      rows: [['A "x"', 3], ['B', '']],
    });
  });

  it('reads a pasted TSV without a header, and leaves a single line to an ordinary paste', () => {
    expect(parsePastedTable('a\t1\t2\nb\t3')).toEqual({ columns: ['Column 1', 'Column 2', 'Column 3'], rows: [['a', 1, 2], ['b', 3, '']] });
    expect(parsePastedTable('just one line')).toBeNull();
  });

  it('edits the grid: typed cells, new rows and columns, never fewer than two columns', () => {
    expect([cellFromInput(' 4.5 '), cellFromInput('4 kg'), cellFromInput('  ')]).toEqual([4.5, '4 kg', '  ']);
    const data = { columns: ['L', 'V'], rows: [['a', 1]] };
    expect(addRow(data).rows).toEqual([['a', 1], ['', 0]]);
    expect(addColumn(data)).toEqual({ columns: ['L', 'V', 'Column 3'], rows: [['a', 1, 0]] });
    expect(deleteColumn(data, 1)).toBe(data);
  });

  it('asks the AI with a sample of the rows and keeps only a clean option with series', () => {
    const rows = Array.from({ length: 31 }, (_, i) => [`r${i}`, i]);
    const message = studioUserMessage({ columns: ['a', 'b'], rows }, 'a line chart');
    expect(message.split('\n').slice(1)).toEqual(['(31 rows total; sample shown)', 'Chart request: a line chart']);
    expect(JSON.parse(message.split('\n')[0]!.slice('Data (JSON): '.length)).rows).toHaveLength(30);
    expect(STUDIO_SYSTEM_MESSAGE.startsWith('You generate Apache ECharts option objects. Reply with ONE JSON object')).toBe(true);
    expect(parseSpecAnswer('```json\n{"series": [{"type": "line", "label": {"formatter": "x"}}]}\n```')).toEqual({
      series: [{ type: 'line', label: {} }],
    });
    expect(parseSpecAnswer('{"xAxis": {}}')).toBeNull();
    expect(parseSpecAnswer('Sure! Here is your chart')).toBeNull();
  });
});
