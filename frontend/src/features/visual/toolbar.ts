// The visual editor's toolbar: fixed labels, short faces, and what lights each button up.
import type { ToolbarState } from './commands';

export type VisualAction =
  | 'undo' | 'redo' | 'find'
  | 'bold' | 'italic' | 'highlight' | 'strike' | 'underline' | 'superscript' | 'subscript'
  | 'colour' | 'emoji' | 'h1' | 'h2' | 'h3' | 'quote' | 'callout' | 'code' | 'codeBlock'
  | 'link' | 'image' | 'localImage' | 'bulletList' | 'orderedList' | 'taskList'
  | 'moveUp' | 'moveDown' | 'indent' | 'outdent' | 'table' | 'rule' | 'dateTime' | 'mermaid' | 'chart';

export type Popover = 'colour' | 'table' | 'highlight' | 'callout';

export interface VisualButton {
  action: VisualAction;
  label: string;
  face: string;
  /** The toolbar state flag that shows the button pressed. */
  active?: (s: ToolbarState) => boolean;
  /** Enabled only inside a list item. */
  list?: boolean;
  popover?: Popover;
  dividerBefore?: boolean;
}

export const LABELS = {
  highlightColour: 'Highlight Colour',
  highlightMenu: 'Highlight colour',
  removeHighlight: 'Remove Highlight',
  calloutInside: 'Change Callout Type',
  removeCallout: 'Remove Callout',
  imageEdit: 'Edit image description',
  tableInside: 'Table options',
} as const;

export const VISUAL_BUTTONS: readonly VisualButton[] = [
  { action: 'undo', label: 'Undo', face: '↶' },
  { action: 'redo', label: 'Redo', face: '↷' },
  { action: 'find', label: 'Find and Replace (Ctrl+F)', face: '⌕' },
  { action: 'bold', label: 'Bold', face: 'B', active: (s) => s.bold, dividerBefore: true },
  { action: 'italic', label: 'Italic', face: 'I', active: (s) => s.italic },
  { action: 'highlight', label: 'Highlight', face: 'H', active: (s) => s.highlight, popover: 'highlight' },
  { action: 'strike', label: 'Strikethrough', face: 'S', active: (s) => s.strike },
  { action: 'underline', label: 'Underline', face: 'U', active: (s) => s.underline },
  { action: 'superscript', label: 'Superscript', face: 'x²', active: (s) => s.superscript },
  { action: 'subscript', label: 'Subscript', face: 'x₂', active: (s) => s.subscript },
  { action: 'colour', label: 'Text colour', face: 'A', popover: 'colour' },
  { action: 'emoji', label: 'Insert emoji', face: '☺' },
  { action: 'h1', label: 'Heading 1', face: 'H1', active: (s) => s.heading === 1, dividerBefore: true },
  { action: 'h2', label: 'Heading 2', face: 'H2', active: (s) => s.heading === 2 },
  { action: 'h3', label: 'Heading 3', face: 'H3', active: (s) => s.heading === 3 },
  { action: 'quote', label: 'Quote', face: '❝', active: (s) => s.blockquote },
  { action: 'callout', label: 'Callout', face: '⚑', active: (s) => s.callout, popover: 'callout' },
  { action: 'code', label: 'Inline code', face: '`', active: (s) => s.code },
  { action: 'codeBlock', label: 'Code block', face: '{}', active: (s) => s.codeBlock },
  { action: 'link', label: 'Link', face: '∞', active: (s) => s.link, dividerBefore: true },
  { action: 'image', label: 'Insert image', face: '▨', active: (s) => s.image },
  { action: 'localImage', label: 'Insert Local Image', face: '⇪' },
  { action: 'bulletList', label: 'Bullet list', face: '•', active: (s) => s.bulletList, dividerBefore: true },
  { action: 'orderedList', label: 'Ordered list', face: '1.', active: (s) => s.orderedList },
  { action: 'taskList', label: 'Task list', face: '☑', active: (s) => s.taskList },
  { action: 'moveUp', label: 'Move List Item Up', face: '↑', list: true },
  { action: 'moveDown', label: 'Move List Item Down', face: '↓', list: true },
  { action: 'indent', label: 'Indent List Item', face: '→', list: true },
  { action: 'outdent', label: 'Outdent List Item', face: '←', list: true },
  { action: 'table', label: 'Insert table', face: '▦', active: (s) => s.table, popover: 'table', dividerBefore: true },
  { action: 'rule', label: 'Horizontal rule', face: '―' },
  { action: 'dateTime', label: 'Insert date and time', face: '◷' },
  { action: 'mermaid', label: 'Mermaid diagram', face: '◇', active: (s) => s.mermaid },
  { action: 'chart', label: 'Insert Chart', face: '▥', active: (s) => s.chart },
];

/** Labels that change with the cursor: inside a callout, on an image, inside a table. */
export function buttonLabel(button: VisualButton, s: ToolbarState | null): string {
  if (!s) return button.label;
  if (button.action === 'callout' && s.callout) return LABELS.calloutInside;
  if (button.action === 'image' && s.image) return LABELS.imageEdit;
  if (button.action === 'table' && s.table) return LABELS.tableInside;
  return button.label;
}

export const TABLE_MENU = [
  { id: 'rowAbove', label: 'Insert row above' },
  { id: 'rowBelow', label: 'Insert row below' },
  { id: 'columnLeft', label: 'Insert column left' },
  { id: 'columnRight', label: 'Insert column right' },
  { id: 'deleteRow', label: 'Delete row' },
  { id: 'deleteColumn', label: 'Delete column' },
  { id: 'deleteTable', label: 'Delete table' },
] as const;

export type TableMenuId = (typeof TABLE_MENU)[number]['id'];

export const LINK_DIALOG = { title: 'Insert Link', field: 'Link URL', confirm: 'Insert Link', placeholder: 'https://example.com' } as const;

export const IMAGE_HINT =
  'A description helps screen readers and search make sense of this image. You can add it later.';
export const IMAGE_DIALOG = {
  title: 'Insert Image',
  urlField: 'Image URL',
  urlPlaceholder: 'https://example.com/image.png',
  descriptionField: 'Description',
  descriptionPlaceholder: 'Optional',
  confirm: 'Insert Image',
} as const;
export const EDIT_DESCRIPTION_DIALOG = { title: 'Edit Description', field: 'Description', confirm: 'Save Description' } as const;

export const FIND_LABELS = {
  find: 'Find',
  replace: 'Replace',
  matchCase: 'Match Case',
  previous: 'Previous Match',
  next: 'Next Match',
  close: 'Close Find and Replace',
  replaceOne: 'Replace',
  replaceAll: 'All',
} as const;
