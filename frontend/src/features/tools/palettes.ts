// Callout types, colour swatches and the table grid size shared by both editors' pickers.

export interface CalloutChoice {
  type: string;
  label: string;
  colour: string;
}

export const CALLOUT_CHOICES: readonly CalloutChoice[] = [
  { type: 'note', label: 'Note', colour: 'var(--callout-note)' },
  { type: 'tip', label: 'Tip', colour: 'var(--callout-tip)' },
  { type: 'info', label: 'Info', colour: 'var(--callout-info)' },
  { type: 'success', label: 'Success', colour: 'var(--callout-success)' },
  { type: 'question', label: 'Question', colour: 'var(--callout-question)' },
  { type: 'warning', label: 'Warning', colour: 'var(--callout-warning)' },
  { type: 'danger', label: 'Danger', colour: 'var(--callout-danger)' },
  { type: 'quote', label: 'Quote', colour: 'var(--callout-quote)' },
];

/** The accent a callout of any written type is drawn with. */
export function calloutAccent(type: string): string {
  switch (type.trim().toLowerCase()) {
    case 'info': return 'var(--callout-info)';
    case 'tip': return 'var(--callout-tip)';
    case 'success': return 'var(--callout-success)';
    case 'question': return 'var(--callout-question)';
    case 'warning': return 'var(--callout-warning)';
    case 'failure': case 'danger': case 'bug': return 'var(--callout-danger)';
    case 'abstract': case 'example': return 'var(--accent-alt)';
    case 'quote': return 'var(--callout-quote)';
    default: return 'var(--callout-note)';
  }
}

export const TEXT_COLOURS: readonly string[] = [
  '#ef4444', '#f97316', '#f59e0b', '#eab308', '#84cc16', '#22c55e', '#14b8a6', '#06b6d4',
  '#3b82f6', '#6366f1', '#8b5cf6', '#ec4899', '#6b7280', '#111827', '#ffffff',
];
export const CUSTOM_COLOUR_LABEL = 'Custom colour';
export function colourLabel(value: string): string {
  return `Colour ${value}`;
}

export interface HighlightColour {
  name: string;
  /** Null for the default highlight, which carries no colour of its own. */
  value: string | null;
  swatch: string;
}

export const HIGHLIGHT_COLOURS: readonly HighlightColour[] = [
  { name: 'Default', value: null, swatch: 'var(--hl-yellow)' },
  { name: 'Blue', value: 'var(--hl-blue)', swatch: 'var(--hl-blue)' },
  { name: 'Green', value: 'var(--hl-green)', swatch: 'var(--hl-green)' },
  { name: 'Amber', value: 'var(--hl-amber)', swatch: 'var(--hl-amber)' },
  { name: 'Red', value: 'var(--hl-red)', swatch: 'var(--hl-red)' },
];

export const TABLE_GRID_SIZE = 8;
export function tableGridCaption(rows: number, columns: number): string {
  return `${rows} x ${columns}`;
}
