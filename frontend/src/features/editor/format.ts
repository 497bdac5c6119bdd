// Formatting edits of the Markdown toolbar as transaction specs over a state.

import { EditorSelection, type EditorState, type TransactionSpec } from '@codemirror/state';

/**
 * Toggles a wrapper around the main selection: a selection that already carries the wrapper
 * loses it, a selection with the wrapper just outside loses that, anything else gains it. The
 * same text stays selected in every case.
 */
export function toggleWrap(state: EditorState, prefix: string, suffix = ''): TransactionSpec {
  const { from, to } = state.selection.main;
  const doc = state.doc;
  const text = doc.sliceString(from, to);
  if (text.length >= prefix.length + suffix.length && text.startsWith(prefix) && text.endsWith(suffix)) {
    const inner = text.slice(prefix.length, text.length - suffix.length);
    return { changes: { from, to, insert: inner }, selection: EditorSelection.range(from, from + inner.length) };
  }
  const before = doc.sliceString(Math.max(0, from - prefix.length), from);
  const after = doc.sliceString(to, Math.min(doc.length, to + suffix.length));
  if (from >= prefix.length && before === prefix && after === suffix) {
    return {
      changes: [
        { from: from - prefix.length, to: from },
        { from: to, to: to + suffix.length },
      ],
      selection: EditorSelection.range(from - prefix.length, to - prefix.length),
    };
  }
  return wrap(state, prefix, suffix);
}

/** Puts prefix and suffix around the selection and keeps the same text selected. */
export function wrap(state: EditorState, prefix: string, suffix: string): TransactionSpec {
  const { from, to } = state.selection.main;
  return {
    changes: [
      { from, insert: prefix },
      { from: to, insert: suffix },
    ],
    selection: EditorSelection.range(from + prefix.length, to + prefix.length),
  };
}

/** Replaces the selection; the cursor ends after the new text. */
export function replaceSelection(state: EditorState, text: string): TransactionSpec {
  const { from, to } = state.selection.main;
  return { changes: { from, to, insert: text }, selection: EditorSelection.cursor(from + text.length) };
}

/** Inserts at the selection's start, keeping the selection after it. */
export function insertAtStart(state: EditorState, text: string): TransactionSpec {
  const { from } = state.selection.main;
  return { changes: { from, insert: text }, selection: EditorSelection.cursor(from + text.length) };
}

/** A header row, a separator row and rows - 1 empty rows, framed by line breaks. */
export function tableText(rows: number, columns: number): string {
  const r = Math.max(1, Math.floor(rows));
  const c = Math.max(1, Math.floor(columns));
  const row = (cells: string[]) => `| ${cells.join(' | ')} |`;
  const lines = [
    row(Array.from({ length: c }, (_, i) => `Column ${i + 1}`)),
    row(Array.from({ length: c }, () => '---')),
    ...Array.from({ length: r - 1 }, () => row(Array.from({ length: c }, () => ''))),
  ];
  return `\n${lines.join('\n')}\n`;
}

/** A callout of the given type around the selected text, or a titled sample when none. */
export function calloutText(type: string, selected: string): string {
  const t = type.trim().toLowerCase();
  if (selected === '') return `> [!${t}] Title\n> body\n`;
  const lines = selected.split('\n');
  return `${lines.map((line, i) => (i === 0 ? `> [!${t}] ${line}` : `> ${line}`)).join('\n')}\n`;
}

export const CODE_BLOCK_TEXT = '\n```\n\n```\n';
export const DIVIDER_TEXT = '\n---\n';

export function mermaidBlock(code: string): string {
  return `\n\`\`\`mermaid\n${code}\n\`\`\`\n`;
}

/** Local date and time as YYYY-MM-DD HH:MM. */
export function dateTimeText(now: Date = new Date()): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${p(now.getMonth() + 1)}-${p(now.getDate())} ${p(now.getHours())}:${p(now.getMinutes())}`;
}

// Only hex colours reach the note, so a pasted value can never leave the style attribute.
const HEX_COLOUR = /^#(?:[0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;

export function colourSpan(colour: string): { prefix: string; suffix: string } | null {
  if (!HEX_COLOUR.test(colour)) return null;
  return { prefix: `<span style="color: ${colour}">`, suffix: '</span>' };
}

/** Markdown for a dropped image read as a data URL; the alt text is the name without extension. */
export function droppedImageMarkdown(fileName: string, dataUrl: string): string {
  const dot = fileName.lastIndexOf('.');
  const base = dot > 0 ? fileName.slice(0, dot) : fileName;
  // Brackets in a file name would end the alt text early.
  const alt = base.replace(/[[\]\\]/g, (c) => `\\${c}`);
  return `![${alt}](${dataUrl})`;
}
