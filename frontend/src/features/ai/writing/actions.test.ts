import { describe, expect, it } from 'vitest';
import {
  COMMON_ENDING,
  chartSource,
  chartTemplate,
  defaultOption,
  placeMenu,
  placeWritingResult,
  tableDigest,
  writingAction,
  writingActionPrompt,
  writingActions,
} from './actions';

describe('writing action prompts', () => {
  it.each([
    ['grammar', undefined, 'Fix the grammar, spelling, and punctuation in the text. Preserve the meaning and voice.'],
    ['improve', undefined, 'Rewrite the text to improve clarity, flow, and word choice while preserving its meaning and voice.'],
    ['tighten', undefined, 'Rewrite the text to be more concise without losing meaning.'],
    ['tone', undefined, 'Rewrite the text in a professional tone.'],
    ['tone', 'casual', 'Rewrite the text in a casual tone.'],
    ['translate', undefined, 'Translate the text into Spanish.'],
    ['translate', 'French', 'Translate the text into French.'],
    ['summarize', undefined, 'Summarize the text in one to three sentences.'],
    ['explain', undefined, 'Explain the text in plain, simple language that a general reader can understand.'],
    [
      'continue',
      undefined,
      'Continue writing from exactly where the text leaves off, matching its style, tone, and voice. Output only the continuation, not a repeat of the input.',
    ],
    ['title', undefined, 'Write a short, descriptive title for the text (under 10 words).'],
    ['checklist', undefined, 'Convert the text into a Markdown checklist, one item per line as "- [ ] item".'],
    ['actions', undefined, 'Extract the action items from the text as a Markdown task list, one per line as "- [ ] item".'],
    ['table', undefined, 'Convert the text into a GitHub-flavored Markdown table. Infer sensible column headers from the content. Output only the table.'],
    [
      'mermaid',
      undefined,
      'Convert the text into a single Mermaid diagram inside a fenced code block that starts with ```mermaid and ends with ```. Choose the most fitting diagram type (flowchart, sequence, class, etc.). Output only the fenced code block.',
    ],
    [
      'chart',
      undefined,
      'Pick the best chart type for the data described. Reply with ONE word and nothing else: exactly one of bar, horizontal-bar, stacked-bar, stacked-100, combo, waterfall, funnel, line, area, pie, scatter, heatmap, radar, gauge, sankey, candlestick.',
    ],
  ])('%s (%s)', (id, option, instruction) => {
    const prompt = writingActionPrompt(id, 'Some text.', option);
    expect(prompt.system).toBe(`${instruction} ${COMMON_ENDING}`);
    expect(prompt.user).toBe('Some text.');
  });

  it('every action in the table has a prompt, and an unknown one throws', () => {
    for (const a of writingActions) expect(() => writingActionPrompt(a.id, 'x')).not.toThrow();
    expect(() => writingActionPrompt('poem', 'x')).toThrow('unknown action: poem');
    expect(COMMON_ENDING).toBe('Output only the result with no preamble, no explanation, and no surrounding quotes.');
  });

  it('actions with options start with the first one from the palette', () => {
    expect(defaultOption(writingAction('tone')!)).toBe('professional');
    expect(defaultOption(writingAction('translate')!)).toBe('Spanish');
    expect(defaultOption(writingAction('grammar')!)).toBeUndefined();
  });

  it('the chart prompt sends a digest: columns and the first five rows', () => {
    const table = ['| Month | Sales |', '| --- | ---: |', ...Array.from({ length: 12 }, (_, i) => `| M${i + 1} | ${i * 10} |`)].join('\n');
    expect(writingActionPrompt('chart', table).user).toBe('Columns: Month, Sales\nFirst rows:\nM1 | 0\nM2 | 10\nM3 | 20\nM4 | 30\nM5 | 40');
    expect(tableDigest('not a table')).toBe('not a table');
  });
});

describe('where a result goes', () => {
  it.each([
    { kind: 'rewrite' as const, result: '  Better text \n', expected: { from: 10, to: 50, insert: 'Better text' } },
    { kind: 'generate' as const, result: '\nA summary.\n', expected: { from: 50, to: 50, insert: '\n\nA summary.' } },
  ])('$kind', ({ kind, result, expected }) => expect(placeWritingResult(kind, 10, 50, result)).toEqual(expected));

  it.each([
    ['a triple-clicked line keeps its break and the blank line after it', 'Old line.\n\n', 'New line.\n\n'],
    ['an indented selection keeps its indent', '  old\n', '  New line.\n'],
    ['a bare selection gets none', 'old', 'New line.'],
  ])('a rewrite of %s', (_what, selected, insert) => {
    expect(placeWritingResult('rewrite', 0, selected.length, ' New line.\n', selected)).toEqual({ from: 0, to: selected.length, insert });
  });
});

describe('the chart action', () => {
  const table = '| Name | Score |\n| --- | --- |\n| A | 3 |\n| B | 5 |';
  it.each([
    ['just prose', { ok: false, message: 'Select a Markdown table to turn into a chart.' }],
    ['| Name | City |\n| --- | --- |\n| A | Oslo |', { ok: false, message: 'That table has no numbers to plot. Fill in some values, then try again.' }],
    ['| Year | Name |\n| --- | --- |\n| 2020 | Oslo |', { ok: false, message: 'That table has no numbers to plot. Fill in some values, then try again.' }],
  ])('refuses %j', (text, expected) => expect(chartSource(text)).toEqual(expected));

  it.each([
    [' Line\n', 'line'],
    ['a doughnut', 'pie'],
    [null, 'pie'],
  ])('model answer %j picks %s', (answer, expected) => {
    const src = chartSource(table);
    if (!src.ok) throw new Error('table expected');
    expect(chartTemplate(answer, src.data)).toBe(expected);
  });
});

describe('menu placement', () => {
  const view = { width: 1000, height: 800 };
  const menu = { width: 200, height: 300 };
  it.each([
    { name: 'below the selection', anchor: { top: 100, bottom: 120, left: 300 }, expected: { top: 120, left: 300 } },
    { name: 'above near the bottom', anchor: { top: 700, bottom: 720, left: 300 }, expected: { top: 400, left: 300 } },
    { name: 'stays below when it fits neither way', anchor: { top: 200, bottom: 520, left: 300 }, expected: { top: 520, left: 300 } },
    { name: 'shifted left near the right edge', anchor: { top: 100, bottom: 120, left: 950 }, expected: { top: 120, left: 792 } },
    { name: 'never left of 8', anchor: { top: 100, bottom: 120, left: -40 }, expected: { top: 120, left: 8 } },
  ])('$name', ({ anchor, expected }) => expect(placeMenu(anchor, menu, view)).toEqual(expected));
});
