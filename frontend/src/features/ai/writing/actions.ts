// One-shot AI actions on a selection: the table the writing menu and the palette show, the prompt
// of each, and where the result goes in the note.
import { TEMPLATE_IDS, isTemplateId, type ChartData, type TemplateId } from '../../charts/definition';
import { guessChartTemplate, tableToChartData } from '../../charts/options';

export type WritingKind = 'rewrite' | 'generate';
export type WritingGroup = 'edit' | 'generate' | 'convert';

export interface WritingOption {
  value: string;
  label: string;
}

export interface WritingAction {
  id: string;
  label: string;
  kind: WritingKind;
  group: WritingGroup;
  options?: WritingOption[];
}

const same = (...labels: string[]): WritingOption[] => labels.map((l) => ({ value: l, label: l }));

export const writingActions: readonly WritingAction[] = [
  { id: 'grammar', label: 'Fix Grammar & Spelling', kind: 'rewrite', group: 'edit' },
  { id: 'improve', label: 'Improve', kind: 'rewrite', group: 'edit' },
  { id: 'tighten', label: 'Shorten', kind: 'rewrite', group: 'edit' },
  {
    id: 'tone',
    label: 'Change Tone',
    kind: 'rewrite',
    group: 'edit',
    options: [
      { value: 'professional', label: 'Professional' },
      { value: 'casual', label: 'Casual' },
      { value: 'concise', label: 'Concise' },
    ],
  },
  { id: 'translate', label: 'Translate', kind: 'rewrite', group: 'edit', options: same('Spanish', 'French', 'German', 'Italian', 'Portuguese', 'Hindi') },
  { id: 'summarize', label: 'Summarize', kind: 'generate', group: 'generate' },
  { id: 'explain', label: 'Explain', kind: 'generate', group: 'generate' },
  { id: 'continue', label: 'Continue Writing', kind: 'generate', group: 'generate' },
  { id: 'title', label: 'Generate Title', kind: 'generate', group: 'generate' },
  { id: 'checklist', label: 'Checklist', kind: 'generate', group: 'generate' },
  { id: 'actions', label: 'Extract Action Items', kind: 'generate', group: 'generate' },
  { id: 'table', label: 'To Table', kind: 'rewrite', group: 'convert' },
  { id: 'mermaid', label: 'To Mermaid', kind: 'rewrite', group: 'convert' },
  { id: 'chart', label: 'To Chart', kind: 'generate', group: 'convert' },
];

export const WRITING_GROUPS: readonly { id: WritingGroup; heading: string }[] = [
  { id: 'edit', heading: 'Edit' },
  { id: 'generate', heading: 'Generate' },
  { id: 'convert', heading: 'Convert' },
];

export const writingAction = (id: string): WritingAction | undefined => writingActions.find((a) => a.id === id);

/** The option an action runs with when none was chosen (from the palette). */
export const defaultOption = (action: WritingAction): string | undefined => action.options?.[0]?.value;

export const COMMON_ENDING = 'Output only the result with no preamble, no explanation, and no surrounding quotes.';

const INSTRUCTIONS: Record<string, (option: string | undefined) => string> = {
  grammar: () => 'Fix the grammar, spelling, and punctuation in the text. Preserve the meaning and voice.',
  improve: () => 'Rewrite the text to improve clarity, flow, and word choice while preserving its meaning and voice.',
  tighten: () => 'Rewrite the text to be more concise without losing meaning.',
  tone: (o) => `Rewrite the text in a ${o ?? 'professional'} tone.`,
  translate: (o) => `Translate the text into ${o ?? 'Spanish'}.`,
  summarize: () => 'Summarize the text in one to three sentences.',
  explain: () => 'Explain the text in plain, simple language that a general reader can understand.',
  continue: () =>
    'Continue writing from exactly where the text leaves off, matching its style, tone, and voice. Output only the continuation, not a repeat of the input.',
  title: () => 'Write a short, descriptive title for the text (under 10 words).',
  checklist: () => 'Convert the text into a Markdown checklist, one item per line as "- [ ] item".',
  actions: () => 'Extract the action items from the text as a Markdown task list, one per line as "- [ ] item".',
  table: () => 'Convert the text into a GitHub-flavored Markdown table. Infer sensible column headers from the content. Output only the table.',
  mermaid: () =>
    'Convert the text into a single Mermaid diagram inside a fenced code block that starts with ```mermaid and ends with ```. Choose the most fitting diagram type (flowchart, sequence, class, etc.). Output only the fenced code block.',
  chart: () => `Pick the best chart type for the data described. Reply with ONE word and nothing else: exactly one of ${TEMPLATE_IDS.join(', ')}.`,
};

export function writingActionPrompt(actionId: string, text: string, option?: string): { system: string; user: string } {
  const instruction = INSTRUCTIONS[actionId];
  if (!instruction) throw new Error(`unknown action: ${actionId}`);
  return { system: `${instruction(option)} ${COMMON_ENDING}`, user: actionId === 'chart' ? tableDigest(text) : text };
}

/** Where a result lands: a rewrite replaces the selection, anything else follows it after a blank line. */
/**
 * Where a result goes. A rewrite keeps the white space around the selection: a triple-clicked
 * line carries its line break (and the blank line after it), which the model's answer drops, and
 * losing it would run two blocks together.
 */
export function placeWritingResult(
  kind: WritingKind,
  from: number,
  to: number,
  result: string,
  selected = '',
): { from: number; to: number; insert: string } {
  if (kind !== 'rewrite') return { from: to, to, insert: `\n\n${result.trim()}` };
  const lead = /^\s*/.exec(selected)?.[0] ?? '';
  const trail = selected.trim() === '' ? '' : (/\s*$/.exec(selected)?.[0] ?? '');
  return { from, to, insert: lead + result.trim() + trail };
}

export const DIGEST_ROWS = 5;

/** A table is described by its columns and first rows, so a big one does not fill the prompt. */
export function tableDigest(text: string): string {
  const data = tableToChartData(text);
  if (!data) return text;
  const rows = data.rows.slice(0, DIGEST_ROWS).map((r) => r.join(' | '));
  return [`Columns: ${data.columns.join(', ')}`, 'First rows:', ...rows].join('\n');
}

export interface Anchor {
  top: number;
  bottom: number;
  left: number;
}

export const MENU_EDGE = 8;
export const MENU_ASSUMED = { width: 200, height: 300 } as const;

/** The menu opens under the selection, flips above it near the bottom, and stays inside the window. */
export function placeMenu(
  anchor: Anchor,
  menu: { width: number; height: number },
  view: { width: number; height: number },
): { top: number; left: number } {
  let top = anchor.bottom;
  if (top + menu.height > view.height && anchor.top - menu.height >= 0) top = anchor.top - menu.height;
  const left = Math.max(MENU_EDGE, Math.min(anchor.left, view.width - MENU_EDGE - menu.width));
  return { top, left };
}

export const CHART_MESSAGES = {
  notTable: 'Select a Markdown table to turn into a chart.',
  noNumbers: 'That table has no numbers to plot. Fill in some values, then try again.',
} as const;

/** The table of a selection to chart, or the warning why it cannot be charted. */
export function chartSource(selection: string): { ok: true; data: ChartData } | { ok: false; message: string } {
  const data = tableToChartData(selection);
  if (!data) return { ok: false, message: CHART_MESSAGES.notTable };
  if (!data.rows.some((r) => r.slice(1).some((c) => typeof c === 'number'))) return { ok: false, message: CHART_MESSAGES.noNumbers };
  return { ok: true, data };
}

/** The model's one-word pick when it names a chart we have, else the table heuristic. */
export function chartTemplate(answer: string | null, data: ChartData): TemplateId {
  const word = answer?.trim().toLowerCase() ?? '';
  return isTemplateId(word) ? word : guessChartTemplate(data);
}
