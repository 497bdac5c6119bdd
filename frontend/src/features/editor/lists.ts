// List editing on the Markdown syntax tree: moving an item past its sibling, indenting and
// outdenting it, and renumbering ordered lists. Each command turns a state into a transaction
// spec (or says it does not apply), so the rules are tested without a view.

import { ensureSyntaxTree, syntaxTree } from '@codemirror/language';
import { ChangeSet, EditorSelection, type ChangeSpec, type EditorState, type TransactionSpec } from '@codemirror/state';
import type { SyntaxNode, Tree } from '@lezer/common';

/** How much parsing work indenting may spend to see the new list structure. */
export const LIST_PARSE_PASSES = 8;
export const LIST_PARSE_BUDGET_MS = 1000;

const LIST_NAMES = new Set(['BulletList', 'OrderedList']);

/** The nearest list item around pos, looking on both sides of it. */
export function listItemAt(state: EditorState, pos: number): SyntaxNode | null {
  // The state's own tree may stop short when the machine is busy (parsing runs on a small time
  // slice): finish it first, or a list command would find no list and do nothing.
  const tree = upToDateTree(state);
  // A cursor in a line's indentation belongs to the item whose marker starts that line.
  const line = state.doc.lineAt(pos);
  const textStart = line.from + (/^[ \t]*/.exec(line.text)?.[0].length ?? 0);
  if (pos < textStart) {
    const mark = tree.resolveInner(textStart, 1);
    if (mark.name === 'ListMark' && mark.from === textStart && mark.parent?.name === 'ListItem') return mark.parent;
  }
  let best: SyntaxNode | null = null;
  for (const side of [-1, 1] as const) {
    for (let n: SyntaxNode | null = tree.resolveInner(pos, side); n; n = n.parent) {
      if (n.name === 'ListItem') {
        if (n.from <= pos && pos <= n.to && (!best || n.to - n.from < best.to - best.from)) best = n;
        break;
      }
    }
  }
  return best;
}

function sibling(item: SyntaxNode, dir: -1 | 1): SyntaxNode | null {
  for (let n = dir < 0 ? item.prevSibling : item.nextSibling; n; n = dir < 0 ? n.prevSibling : n.nextSibling) {
    if (n.name === 'ListItem') return n;
  }
  return null;
}

interface Block {
  from: number;
  to: number;
}

/** The whole lines an item covers (without the line break after the last). */
function blockOf(state: EditorState, item: SyntaxNode): Block {
  return { from: state.doc.lineAt(item.from).from, to: state.doc.lineAt(item.to).to };
}

/** The marker at the start of an item's first line. */
function markOf(item: SyntaxNode): SyntaxNode | null {
  const first = item.firstChild;
  return first && first.name === 'ListMark' ? first : null;
}

const ORDERED_MARK = /^(\d+)([.)])$/;

/**
 * Alt-ArrowUp/Down: null when the cursor is not in a list item (the key then keeps its normal
 * meaning); an empty spec when there is no sibling that way (the key is used up, nothing changes).
 */
export function moveListItem(state: EditorState, dir: -1 | 1): TransactionSpec | null {
  const pos = state.selection.main.head;
  const item = listItemAt(state, pos);
  if (!item) return null;
  const other = sibling(item, dir);
  const list = item.parent;
  if (!other || !list) return {};
  const [first, second] = dir < 0 ? [other, item] : [item, other];
  const a = blockOf(state, first);
  const b = blockOf(state, second);
  const doc = state.doc;

  if (list.name !== 'OrderedList') {
    const textA = doc.sliceString(a.from, a.to);
    const textB = doc.sliceString(b.from, b.to);
    const between = doc.sliceString(a.to, b.from);
    const own = blockOf(state, item);
    const offset = pos - own.from;
    const newStart = dir > 0 ? a.from + textB.length + between.length : a.from;
    return {
      changes: { from: a.from, to: b.to, insert: textB + between + textA },
      selection: EditorSelection.cursor(newStart + offset),
      userEvent: 'move.list',
      scrollIntoView: true,
    };
  }

  // Ordered: rewrite the list with the two items exchanged and every marker renumbered from the
  // first item's number, so a list that starts at 4 still starts at 4.
  const items: SyntaxNode[] = [];
  for (let n = list.firstChild; n; n = n.nextSibling) if (n.name === 'ListItem') items.push(n);
  const blocks = items.map((it) => blockOf(state, it));
  const firstMark = markOf(items[0] as SyntaxNode);
  const firstMatch = firstMark ? ORDERED_MARK.exec(doc.sliceString(firstMark.from, firstMark.to)) : null;
  const startNumber = firstMatch ? Number(firstMatch[1]) : 1;
  const delimiter = firstMatch ? (firstMatch[2] as string) : '.';
  // Nodes are fresh objects on every walk: compare them by position.
  const i = items.findIndex((n) => n.from === first.from);
  const order = items.map((_, k) => (k === i ? i + 1 : k === i + 1 ? i : k));
  const movedIndex = items.findIndex((n) => n.from === item.from);
  const movedMark = markOf(item);
  const offsetAfterMark = pos - (movedMark ? movedMark.to : item.from);

  let out = '';
  let cursor = 0;
  const listFrom = (blocks[0] as Block).from;
  for (let k = 0; k < items.length; k++) {
    const src = items[order[k] as number] as SyntaxNode;
    const block = blocks[order[k] as number] as Block;
    const mark = markOf(src);
    const text = doc.sliceString(block.from, block.to);
    let rewritten = text;
    let markEnd = 0;
    if (mark) {
      const indent = doc.sliceString(block.from, mark.from);
      const marker = `${indent}${startNumber + k}${delimiter}`;
      rewritten = marker + text.slice(mark.to - block.from);
      markEnd = marker.length;
    }
    if (order[k] === movedIndex) cursor = listFrom + out.length + markEnd + offsetAfterMark;
    out += rewritten;
    if (k < items.length - 1) out += doc.sliceString((blocks[k] as Block).to, (blocks[k + 1] as Block).from);
  }
  const listTo = (blocks[blocks.length - 1] as Block).to;
  return {
    changes: { from: listFrom, to: listTo, insert: out },
    selection: EditorSelection.cursor(Math.max(listFrom, cursor)),
    userEvent: 'move.list',
    scrollIntoView: true,
  };
}

function lineStartsOf(state: EditorState, item: SyntaxNode): number[] {
  const first = state.doc.lineAt(item.from).number;
  const last = state.doc.lineAt(item.to).number;
  const starts: number[] = [];
  for (let n = first; n <= last; n++) starts.push(state.doc.line(n).from);
  return starts;
}

/** Width of a marker and the spaces after it, read from the item's first line. */
function markerWidth(state: EditorState, item: SyntaxNode): number {
  const mark = markOf(item);
  if (!mark) return 2;
  const line = state.doc.lineAt(mark.from);
  const rest = line.text.slice(mark.to - line.from);
  const spaces = /^ */.exec(rest)?.[0].length ?? 0;
  const width = mark.to - mark.from + spaces;
  return width > 0 ? width : 2;
}

function column(state: EditorState, pos: number): number {
  return pos - state.doc.lineAt(pos).from;
}

/** Renumbers every ordered list inside (and including) the list node from 1. */
function renumberChanges(state: EditorState, list: SyntaxNode): ChangeSpec[] {
  const changes: ChangeSpec[] = [];
  const visit = (node: SyntaxNode) => {
    if (node.name === 'OrderedList') {
      let n = 0;
      let delimiter: string | null = null;
      for (let it = node.firstChild; it; it = it.nextSibling) {
        if (it.name !== 'ListItem') continue;
        const mark = markOf(it);
        if (!mark) continue;
        const text = state.doc.sliceString(mark.from, mark.to);
        const m = ORDERED_MARK.exec(text);
        if (!m) continue;
        delimiter ??= m[2] as string;
        const wanted = `${++n}${delimiter}`;
        if (wanted !== text) changes.push({ from: mark.from, to: mark.to, insert: wanted });
      }
    }
    for (let c = node.firstChild; c; c = c.nextSibling) visit(c);
  };
  visit(list);
  return changes;
}

function upToDateTree(state: EditorState): Tree {
  let tree: Tree | null = null;
  for (let pass = 0; pass < LIST_PARSE_PASSES; pass++) {
    tree = ensureSyntaxTree(state, state.doc.length, LIST_PARSE_BUDGET_MS);
    if (tree && tree.length >= state.doc.length) break;
  }
  return tree ?? syntaxTree(state);
}

function listStartingAt(tree: Tree, pos: number): SyntaxNode | null {
  for (let n: SyntaxNode | null = tree.resolveInner(pos, 1); n; n = n.parent) {
    if (LIST_NAMES.has(n.name) && n.from === pos) {
      // The outermost list that starts here is the one that was affected.
      let outer: SyntaxNode = n;
      while (outer.parent && LIST_NAMES.has(outer.parent.name) && outer.parent.from === pos) outer = outer.parent;
      return outer;
    }
    if (n.from < pos) break;
  }
  return null;
}

function withRenumbering(state: EditorState, indentChanges: ChangeSpec[], list: SyntaxNode, userEvent: string): TransactionSpec {
  const first = ChangeSet.of(indentChanges, state.doc.length);
  const between = state.update({ changes: first }).state;
  const tree = upToDateTree(between);
  const listFrom = first.mapPos(list.from, 1);
  const newList = listStartingAt(tree, listFrom);
  const second = ChangeSet.of(newList ? renumberChanges(between, newList) : [], between.doc.length);
  const all = first.compose(second);
  return { changes: all, selection: state.selection.map(all), userEvent };
}

/** Mod-] / Tab at an item's start: null when there is no item or no previous sibling. */
export function indentListItem(state: EditorState): TransactionSpec | null {
  const item = listItemAt(state, state.selection.main.head);
  const list = item?.parent;
  if (!item || !list) return null;
  const prev = sibling(item, -1);
  if (!prev) return null;
  const spaces = ' '.repeat(markerWidth(state, prev));
  const changes = lineStartsOf(state, item).map((from) => ({ from, insert: spaces }));
  return withRenumbering(state, changes, list, 'indent.list');
}

/** Mod-[ / Shift-Tab at an item's start: null unless the item's list sits inside another item. */
export function outdentListItem(state: EditorState): TransactionSpec | null {
  const item = listItemAt(state, state.selection.main.head);
  const list = item?.parent;
  const parentItem = list?.parent;
  if (!item || !list || !parentItem || parentItem.name !== 'ListItem' || !parentItem.parent) return null;
  const ownMark = markOf(item);
  const parentMark = markOf(parentItem);
  if (!ownMark || !parentMark) return null;
  const diff = column(state, ownMark.from) - column(state, parentMark.from);
  if (diff <= 0) return null;
  const changes: ChangeSpec[] = [];
  for (const from of lineStartsOf(state, item)) {
    const text = state.doc.lineAt(from).text;
    const lead = /^ */.exec(text)?.[0].length ?? 0;
    const cut = Math.min(lead, diff);
    if (cut > 0) changes.push({ from, to: from + cut });
  }
  return withRenumbering(state, changes, parentItem.parent, 'dedent.list');
}

/**
 * Tab and Shift-Tab act on the item only with an empty selection standing before the item's
 * text (in its indentation or on its marker); elsewhere they keep their normal meaning.
 */
export function atListItemStart(state: EditorState): boolean {
  const sel = state.selection.main;
  if (!sel.empty) return false;
  const item = listItemAt(state, sel.head);
  const mark = item ? markOf(item) : null;
  if (!item || !mark) return false;
  const line = state.doc.lineAt(mark.from);
  if (sel.head < line.from || sel.head > line.to) return false;
  const rest = line.text.slice(mark.to - line.from);
  const textStart = mark.to + (/^ */.exec(rest)?.[0].length ?? 0);
  return sel.head < textStart;
}

/** Whether the cursor is inside a list item: the list buttons are enabled only then. */
export function inListItem(state: EditorState): boolean {
  return listItemAt(state, state.selection.main.head) !== null;
}
