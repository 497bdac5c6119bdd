// The Markdown toolbar's buttons: their fixed labels, short faces and the syntax node (or
// inline format) that lights each one up.

import type { MenuItem } from '../menus/menu';

export type ToolbarAction =
  | 'bold' | 'italic' | 'highlight' | 'strike' | 'underline' | 'sup' | 'sub'
  | 'emoji' | 'colour' | 'h1' | 'h2' | 'h3' | 'quote' | 'callout' | 'inlineCode' | 'codeBlock'
  | 'link' | 'image' | 'localImage' | 'bullet' | 'numbered' | 'task'
  | 'moveUp' | 'moveDown' | 'indent' | 'outdent' | 'table' | 'divider' | 'dateTime' | 'mermaid';

export interface ToolbarButton {
  action: ToolbarAction;
  label: string;
  face: string;
  /** Node name or format that marks the button active. */
  active?: string;
  /** Enabled only inside a list item. */
  list?: boolean;
  /** Opens a popover rather than acting at once. */
  popover?: 'colour' | 'table' | 'callout';
  dividerBefore?: boolean;
}

export const MARKDOWN_BUTTONS: readonly ToolbarButton[] = [
  { action: 'bold', label: 'Bold', face: 'B', active: 'StrongEmphasis', dividerBefore: true },
  { action: 'italic', label: 'Italic', face: 'I', active: 'Emphasis' },
  { action: 'highlight', label: 'Highlight', face: 'H', active: 'mark' },
  { action: 'strike', label: 'Strikethrough', face: 'S', active: 'Strikethrough' },
  { action: 'underline', label: 'Underline', face: 'U', active: 'u' },
  { action: 'sup', label: 'Superscript', face: 'x²', active: 'sup' },
  { action: 'sub', label: 'Subscript', face: 'x₂', active: 'sub' },
  { action: 'emoji', label: 'Insert emoji', face: '☺' },
  { action: 'colour', label: 'Text colour', face: 'A', popover: 'colour' },
  { action: 'h1', label: 'Heading 1', face: 'H1', active: 'ATXHeading1', dividerBefore: true },
  { action: 'h2', label: 'Heading 2', face: 'H2', active: 'ATXHeading2' },
  { action: 'h3', label: 'Heading 3', face: 'H3', active: 'ATXHeading3' },
  { action: 'quote', label: 'Quote', face: '❝', active: 'Blockquote' },
  { action: 'callout', label: 'Callout', face: '❏', popover: 'callout' },
  { action: 'inlineCode', label: 'Inline Code', face: '`', active: 'InlineCode' },
  { action: 'codeBlock', label: 'Code Block', face: '{}' },
  { action: 'link', label: 'Link', face: '⚯', dividerBefore: true },
  { action: 'image', label: 'Image', face: '▣' },
  { action: 'localImage', label: 'Insert Local Image', face: '⇪' },
  { action: 'bullet', label: 'Bullet list', face: '•', dividerBefore: true },
  { action: 'numbered', label: 'Numbered list', face: '1.' },
  { action: 'task', label: 'Task list', face: '☑' },
  { action: 'moveUp', label: 'Move List Item Up', face: '↑', list: true },
  { action: 'moveDown', label: 'Move List Item Down', face: '↓', list: true },
  { action: 'indent', label: 'Indent List Item', face: '→', list: true },
  { action: 'outdent', label: 'Outdent List Item', face: '←', list: true },
  { action: 'table', label: 'Table', face: '▦', popover: 'table', dividerBefore: true },
  { action: 'divider', label: 'Divider', face: '―' },
  { action: 'dateTime', label: 'Insert date and time', face: '◷' },
  { action: 'mermaid', label: 'Mermaid Designer', face: '⎔' },
];

/** The plain wrappers: prefix and suffix around the selection, toggled. */
export const WRAPS: Partial<Record<ToolbarAction, readonly [string, string]>> = {
  bold: ['**', '**'],
  italic: ['_', '_'],
  highlight: ['==', '=='],
  strike: ['~~', '~~'],
  underline: ['<u>', '</u>'],
  sup: ['<sup>', '</sup>'],
  sub: ['<sub>', '</sub>'],
  h1: ['# ', ''],
  h2: ['## ', ''],
  h3: ['### ', ''],
  inlineCode: ['`', '`'],
};

/** Inserted at the selection's start. */
export const PREFIXES: Partial<Record<ToolbarAction, string>> = {
  quote: '> ',
  bullet: '- ',
  numbered: '1. ',
  task: '- [ ] ',
};

export const UNDO_LABEL = 'Undo';
export const REDO_LABEL = 'Redo';
export const FIND_LABEL = 'Find and Replace (Ctrl+F)';
export const DICTATION_LABEL = 'Dictate into the note';
export const WRITING_MENU_LABEL = 'Writing assistant';

/**
 * The "More Tools" items for the tools that did not fit the toolbar, in the toolbar's order:
 * a fixed tool by its label, a Markdown button by its own, list buttons only inside a list item.
 */
export function foldedItems(folded: readonly string[], fixedLabels: Readonly<Record<string, string>>, inList: boolean): MenuItem[] {
  return folded.map((id) => {
    const fixed = fixedLabels[id];
    if (fixed !== undefined) return { id, label: fixed };
    const b = MARKDOWN_BUTTONS.find((x) => x.action === id);
    return { id, label: b?.label ?? id, disabled: b?.list ? !inList : false };
  });
}
