// Find and replace inside the formatted document. Matching runs over the text of the textblocks
// (one line break between blocks) with every character tied to its document position, so a
// match can be selected, decorated and replaced in place.
import { Extension } from '@tiptap/core';
import type { Node as PmNode } from '@tiptap/pm/model';
import { Plugin, PluginKey, TextSelection, type EditorState, type Transaction } from '@tiptap/pm/state';
import { Decoration, DecorationSet } from '@tiptap/pm/view';

export interface SearchMatch {
  from: number;
  to: number;
}

export interface SearchState {
  active: boolean;
  query: string;
  caseSensitive: boolean;
  matches: SearchMatch[];
  current: number;
}

export interface TextModel {
  text: string;
  /** Document position of each character of `text`; -1 for the line breaks between blocks. */
  positions: number[];
}

export function textModel(doc: PmNode): TextModel {
  let text = '';
  const positions: number[] = [];
  let first = true;
  doc.descendants((node, pos) => {
    if (!node.isTextblock) return true;
    if (!first) {
      text += '\n';
      positions.push(-1);
    }
    first = false;
    node.forEach((child, offset) => {
      if (!child.isText) return;
      const value = child.text ?? '';
      text += value;
      for (let i = 0; i < value.length; i++) positions.push(pos + 1 + offset + i);
    });
    return false;
  });
  return { text, positions };
}

/** Non-overlapping matches, left to right; case is ignored unless asked for. */
export function findMatches(model: TextModel, query: string, caseSensitive: boolean): SearchMatch[] {
  if (query === '') return [];
  let text = model.text;
  let positions = model.positions;
  let needle = query;
  if (!caseSensitive) {
    // Lower-case one unit at a time so a character that grows when lowered keeps its position.
    let lowered = '';
    const map: number[] = [];
    for (let i = 0; i < text.length; i++) {
      const l = (text[i] as string).toLowerCase();
      lowered += l;
      for (let k = 0; k < l.length; k++) map.push(positions[i] as number);
    }
    text = lowered;
    positions = map;
    needle = query.toLowerCase();
  }
  const out: SearchMatch[] = [];
  let at = text.indexOf(needle);
  while (at >= 0) {
    const span = positions.slice(at, at + needle.length);
    // A match across a block boundary cannot be selected as one range of text.
    if (!span.includes(-1)) out.push({ from: span[0] as number, to: (span[span.length - 1] as number) + 1 });
    at = text.indexOf(needle, at + needle.length);
  }
  return out;
}

export function clampCurrent(current: number, count: number): number {
  if (count === 0) return -1;
  return Math.min(current, count - 1);
}

/** Next (+1) or previous (-1): from no match to the first or last, else cyclically. */
export function stepIndex(current: number, count: number, direction: 1 | -1): number {
  if (count === 0) return -1;
  if (current < 0) return direction === 1 ? 0 : count - 1;
  return (current + direction + count) % count;
}

/** "<n> of <total>", or "No results". Before the first step the count reads "1 of <total>". */
export function matchCountText(state: Pick<SearchState, 'matches' | 'current'>): string {
  const total = state.matches.length;
  if (total === 0) return 'No results';
  return `${Math.max(state.current, 0) + 1} of ${total}`;
}

export const searchKey = new PluginKey<SearchState>('visualSearch');

type SearchAction =
  | { kind: 'open'; query?: string }
  | { kind: 'close' }
  | { kind: 'query'; query: string }
  | { kind: 'case'; caseSensitive: boolean }
  | { kind: 'current'; current: number };

const EMPTY: SearchState = { active: false, query: '', caseSensitive: false, matches: [], current: -1 };

function withMatches(state: SearchState, doc: PmNode): SearchState {
  const matches = state.active ? findMatches(textModel(doc), state.query, state.caseSensitive) : [];
  return { ...state, matches, current: clampCurrent(state.current, matches.length) };
}

function reduce(state: SearchState, action: SearchAction | undefined, tr: Transaction): SearchState {
  if (!action) return tr.docChanged && state.active ? withMatches(state, tr.doc) : state;
  switch (action.kind) {
    case 'open':
      return withMatches({ ...state, active: true, query: action.query ?? state.query }, tr.doc);
    case 'close':
      return { ...state, active: false, matches: [], current: -1 };
    case 'query':
      return withMatches({ ...state, query: action.query, current: -1 }, tr.doc);
    case 'case':
      return withMatches({ ...state, caseSensitive: action.caseSensitive }, tr.doc);
    case 'current': {
      const next = withMatches(state, tr.doc);
      return { ...next, current: clampCurrent(action.current, next.matches.length) };
    }
  }
}

export function searchState(state: EditorState): SearchState {
  return searchKey.getState(state) ?? EMPTY;
}

/** The text of a selection that lies on one line, which becomes the query when find opens. */
export function oneLineSelection(state: EditorState): string | null {
  const { from, to, empty } = state.selection;
  if (empty) return null;
  const text = state.doc.textBetween(from, to, '\n');
  return text === '' || text.includes('\n') ? null : text;
}

declare module '@tiptap/core' {
  interface Commands<ReturnType> {
    visualSearch: {
      openSearch: () => ReturnType;
      closeSearch: () => ReturnType;
      setSearchQuery: (query: string) => ReturnType;
      setSearchCase: (caseSensitive: boolean) => ReturnType;
      searchStep: (direction: 1 | -1) => ReturnType;
      replaceCurrent: (replacement: string) => ReturnType;
      replaceAll: (replacement: string) => ReturnType;
    };
  }
}

export interface VisualSearchOptions {
  /** Called when Mod-f opens the panel, so the view can focus the find field. */
  onOpen: () => void;
}

export const VisualSearch = Extension.create<VisualSearchOptions>({
  name: 'visualSearch',
  addOptions() {
    return { onOpen: () => {} };
  },

  addCommands() {
    return {
      openSearch:
        () =>
        ({ state, tr, dispatch }) => {
          const query = oneLineSelection(state);
          if (dispatch) tr.setMeta(searchKey, { kind: 'open', query: query ?? undefined } satisfies SearchAction);
          return true;
        },
      closeSearch:
        () =>
        ({ tr, dispatch }) => {
          if (dispatch) tr.setMeta(searchKey, { kind: 'close' } satisfies SearchAction);
          return true;
        },
      setSearchQuery:
        (query) =>
        ({ tr, dispatch }) => {
          if (dispatch) tr.setMeta(searchKey, { kind: 'query', query } satisfies SearchAction);
          return true;
        },
      setSearchCase:
        (caseSensitive) =>
        ({ tr, dispatch }) => {
          if (dispatch) tr.setMeta(searchKey, { kind: 'case', caseSensitive } satisfies SearchAction);
          return true;
        },
      searchStep:
        (direction) =>
        ({ state, tr, dispatch }) => {
          const s = searchState(state);
          const current = stepIndex(s.current, s.matches.length, direction);
          const match = s.matches[current];
          if (!match) return false;
          if (dispatch) {
            tr.setMeta(searchKey, { kind: 'current', current } satisfies SearchAction);
            tr.setSelection(TextSelection.create(tr.doc, match.from, match.to)).scrollIntoView();
          }
          return true;
        },
      replaceCurrent:
        (replacement) =>
        ({ state, tr, dispatch }) => {
          const s = searchState(state);
          const match = s.matches[s.current];
          if (!match) return false;
          if (dispatch) {
            tr.insertText(replacement, match.from, match.to);
            tr.setMeta(searchKey, { kind: 'current', current: s.current } satisfies SearchAction);
          }
          return true;
        },
      replaceAll:
        (replacement) =>
        ({ state, tr, dispatch }) => {
          const s = searchState(state);
          if (s.matches.length === 0) return false;
          if (dispatch) {
            for (let i = s.matches.length - 1; i >= 0; i--) {
              const m = s.matches[i] as SearchMatch;
              tr.insertText(replacement, m.from, m.to);
            }
            tr.setMeta(searchKey, { kind: 'current', current: -1 } satisfies SearchAction);
          }
          return true;
        },
    };
  },

  addKeyboardShortcuts() {
    return {
      'Mod-f': () => {
        this.editor.commands.openSearch();
        this.options.onOpen();
        return true;
      },
    };
  },

  addProseMirrorPlugins() {
    return [
      new Plugin<SearchState>({
        key: searchKey,
        state: {
          init: () => EMPTY,
          apply: (tr, value) => reduce(value, tr.getMeta(searchKey) as SearchAction | undefined, tr),
        },
        props: {
          decorations(state) {
            const s = searchState(state);
            if (!s.active || s.matches.length === 0) return DecorationSet.empty;
            return DecorationSet.create(
              state.doc,
              s.matches.map((m, i) =>
                Decoration.inline(m.from, m.to, { class: i === s.current ? 'vs-match vs-match-current' : 'vs-match' }),
              ),
            );
          },
        },
      }),
    ];
  },
});
