// What the toolbar decides and does, kept out of the component: its state after every change,
// the link check, list moves, and putting a designer's result back into the document.
import type { Editor } from '@tiptap/core';
import { TextSelection } from '@tiptap/pm/state';
import type { Mapping } from '@tiptap/pm/transform';
import { allowedLinkUrl } from './extensions';

export interface ToolbarState {
  bold: boolean;
  italic: boolean;
  strike: boolean;
  underline: boolean;
  highlight: boolean;
  superscript: boolean;
  subscript: boolean;
  code: boolean;
  blockquote: boolean;
  codeBlock: boolean;
  link: boolean;
  bulletList: boolean;
  orderedList: boolean;
  taskList: boolean;
  callout: boolean;
  table: boolean;
  image: boolean;
  mermaid: boolean;
  chart: boolean;
  heading: 1 | 2 | 3 | null;
  inListItem: boolean;
  canUndo: boolean;
  canRedo: boolean;
}

export function toolbarState(editor: Editor): ToolbarState {
  const is = (name: string, attrs?: Record<string, unknown>) => editor.isActive(name, attrs);
  const heading = ([1, 2, 3] as const).find((level) => is('heading', { level })) ?? null;
  const $from = editor.state.selection.$from;
  let inListItem = false;
  for (let d = $from.depth; d > 0; d--) {
    const name = $from.node(d).type.name;
    if (name === 'listItem' || name === 'taskItem') inListItem = true;
  }
  return {
    bold: is('bold'),
    italic: is('italic'),
    strike: is('strike'),
    underline: is('underline'),
    highlight: is('highlight'),
    superscript: is('superscript'),
    subscript: is('subscript'),
    code: is('code'),
    blockquote: is('blockquote'),
    codeBlock: is('codeBlock'),
    link: is('link'),
    bulletList: is('bulletList'),
    orderedList: is('orderedList'),
    taskList: is('taskList'),
    callout: is('callout'),
    table: is('table') || is('tableRow') || is('tableCell') || is('tableHeader'),
    image: is('image'),
    mermaid: is('codeBlock', { language: 'mermaid' }),
    chart: is('codeBlock', { language: 'chart' }),
    heading,
    inListItem,
    canUndo: editor.can().undo(),
    canRedo: editor.can().redo(),
  };
}

export function sameToolbarState(a: ToolbarState, b: ToolbarState): boolean {
  return (Object.keys(a) as (keyof ToolbarState)[]).every((k) => a[k] === b[k]);
}

export const LINK_REFUSED_TEXT = 'That link type is not supported. Use a web, mail, or tel link.';

export function linkUrlError(url: string): string | null {
  return allowedLinkUrl(url) ? null : LINK_REFUSED_TEXT;
}

function pad(n: number): string {
  return String(n).padStart(2, '0');
}

/** Local date and time as YYYY-MM-DD HH:MM. */
export function dateTimeText(now: Date): string {
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())} ${pad(now.getHours())}:${pad(now.getMinutes())}`;
}

/** Swaps the list item around the cursor with its neighbour; the caret keeps its place in it. */
export function moveListItem(editor: Editor, direction: -1 | 1): boolean {
  const { state } = editor;
  const $from = state.selection.$from;
  let d = $from.depth;
  while (d > 0 && !['listItem', 'taskItem'].includes($from.node(d).type.name)) d--;
  if (d === 0) return false;
  const list = $from.node(d - 1);
  const index = $from.index(d - 1);
  const otherIndex = index + direction;
  if (otherIndex < 0 || otherIndex >= list.childCount) return false;
  const item = $from.node(d);
  const other = list.child(otherIndex);
  const itemStart = $from.before(d);
  const offset = state.selection.from - itemStart;
  const tr = state.tr;
  let newStart: number;
  if (direction === -1) {
    const otherStart = itemStart - other.nodeSize;
    tr.replaceWith(otherStart, itemStart + item.nodeSize, [item, other]);
    newStart = otherStart;
  } else {
    const otherEnd = itemStart + item.nodeSize + other.nodeSize;
    tr.replaceWith(itemStart, otherEnd, [other, item]);
    newStart = itemStart + other.nodeSize;
  }
  tr.setSelection(TextSelection.near(tr.doc.resolve(newStart + offset))).scrollIntoView();
  editor.view.dispatch(tr);
  return true;
}

function listItemType(editor: Editor): 'taskItem' | 'listItem' {
  return editor.isActive('taskList') ? 'taskItem' : 'listItem';
}

export function indentListItem(editor: Editor): boolean {
  return editor.chain().focus().sinkListItem(listItemType(editor)).run();
}

export function outdentListItem(editor: Editor): boolean {
  return editor.chain().focus().liftListItem(listItemType(editor)).run();
}

/** The code block of a language around the cursor: its start and source. */
export function fenceAtCursor(editor: Editor, language: string): { pos: number; source: string } | null {
  const $from = editor.state.selection.$from;
  for (let d = $from.depth; d > 0; d--) {
    const node = $from.node(d);
    if (node.type.name === 'codeBlock' && node.attrs.language === language) return { pos: $from.before(d), source: node.textContent };
  }
  return null;
}

/** Follows a remembered block through later edits; null once the block itself was deleted. */
export function mapRemembered(pos: number | null, mapping: Mapping): number | null {
  if (pos === null) return null;
  const result = mapping.mapResult(pos, 1);
  return result.deletedAfter ? null : result.pos;
}

export function fencedMarkdown(language: string, source: string): string {
  return `\`\`\`${language}\n${source}\n\`\`\`\n`;
}

/**
 * A designer's result: replaces the block that was edited when it is still where it was, else
 * inserts a new block at the cursor.
 */
export function applyFenceSource(editor: Editor, language: string, source: string, remembered: number | null): void {
  if (remembered !== null) {
    const node = editor.state.doc.nodeAt(remembered);
    if (node?.type.name === 'codeBlock' && node.attrs.language === language) {
      const tr = editor.state.tr;
      const from = remembered + 1;
      const to = remembered + node.nodeSize - 1;
      if (source === '') tr.delete(from, to);
      else tr.replaceWith(from, to, editor.schema.text(source));
      editor.view.dispatch(tr);
      return;
    }
  }
  insertFence(editor, language, source);
}

/**
 * Inserts a fenced block at the cursor and puts the caret after it: the block's code is hidden
 * behind its preview, so typing must not land inside it.
 */
export function insertFence(editor: Editor, language: string, source: string): void {
  editor.chain().focus().insertContent(fencedMarkdown(language, source)).run();
  const at = fenceAtCursor(editor, language);
  if (!at) return;
  const node = editor.state.doc.nodeAt(at.pos);
  if (!node) return;
  const after = at.pos + node.nodeSize;
  const tr = editor.state.tr;
  const paragraph = editor.schema.nodes.paragraph;
  const next = tr.doc.resolve(after).nodeAfter;
  if (!next?.isTextblock && paragraph) tr.insert(after, paragraph.create());
  tr.setSelection(TextSelection.near(tr.doc.resolve(after + 1))).scrollIntoView();
  editor.view.dispatch(tr);
}
