import { afterEach, describe, expect, it } from 'vitest';
import { Editor } from '@tiptap/core';
import { visualEditorExtensions } from './extensions';
import { markdownOf } from './session';
import { matchCountText, searchState, stepIndex, VisualSearch } from './search';

const editors: Editor[] = [];
afterEach(() => {
  while (editors.length) editors.pop()?.destroy();
});

function open(markdown: string): Editor {
  const editor = new Editor({ extensions: visualEditorExtensions({ extra: [VisualSearch] }), content: markdown });
  editors.push(editor);
  return editor;
}

function found(editor: Editor): string[] {
  return searchState(editor.state).matches.map((m) => editor.state.doc.textBetween(m.from, m.to));
}

describe('find and replace in the formatted document', () => {
  it('finds "a" three times in "aaa" and replacing all gives "bbb"', () => {
    const editor = open('aaa');
    editor.commands.openSearch();
    editor.commands.setSearchQuery('a');
    expect(found(editor)).toEqual(['a', 'a', 'a']);
    editor.commands.replaceAll('b');
    expect(markdownOf(editor).getMarkdown()).toBe('bbb');
    expect(searchState(editor.state)).toMatchObject({ matches: [], current: -1 });
  });

  it.each([
    ['case is ignored by default', 'Plan plan PLAN', 'plan', false, ['Plan', 'plan', 'PLAN']],
    ['case counts when asked', 'Plan plan PLAN', 'plan', true, ['plan']],
    ['matches never overlap', 'aaaa', 'aa', false, ['aa', 'aa']],
    ['text in marks and across formatting boundaries', 'a **bold** word', 'bold w', false, ['bold w']],
    ['each block is searched on its own', 'end\n\nstart', 'dst', false, []],
    ['list items and callout titles are blocks too', '- one\n- two\n\n> [!tip] one more', 'one', false, ['one', 'one']],
  ])('%s', (_name, markdown, query, caseSensitive, expected) => {
    const editor = open(markdown);
    editor.commands.openSearch();
    editor.commands.setSearchCase(caseSensitive);
    editor.commands.setSearchQuery(query);
    expect(found(editor)).toEqual(expected);
  });

  it('steps cyclically, selects the match and replaces only the current one', () => {
    const editor = open('x1 x2\n\nx3');
    editor.commands.openSearch();
    editor.commands.setSearchQuery('x');
    expect(matchCountText(searchState(editor.state))).toBe('1 of 3');
    editor.commands.searchStep(-1);
    expect(searchState(editor.state).current).toBe(2);
    editor.commands.searchStep(1);
    expect(searchState(editor.state).current).toBe(0);
    const { from, to } = editor.state.selection;
    expect(editor.state.doc.textBetween(from, to)).toBe('x');
    editor.commands.searchStep(1);
    editor.commands.replaceCurrent('Y');
    expect(markdownOf(editor).getMarkdown()).toBe('x1 Y2\n\nx3');
    expect(searchState(editor.state).current).toBe(1);
    expect(matchCountText(searchState(editor.state))).toBe('2 of 2');
  });

  it('a one-line selection becomes the query; a two-line one leaves the query as it was', () => {
    const editor = open('alpha beta\n\ngamma');
    editor.commands.setTextSelection({ from: 1, to: 6 });
    editor.commands.openSearch();
    expect(searchState(editor.state).query).toBe('alpha');
    editor.commands.closeSearch();
    editor.commands.setTextSelection({ from: 3, to: 16 });
    editor.commands.openSearch();
    expect(searchState(editor.state).query).toBe('alpha');
  });

  it('the match list follows edits and the count reads "No results" without matches', () => {
    const editor = open('one');
    editor.commands.openSearch();
    editor.commands.setSearchQuery('two');
    expect(matchCountText(searchState(editor.state))).toBe('No results');
    editor.commands.insertContentAt(4, ' two');
    expect(found(editor)).toEqual(['two']);
  });

  it.each([
    [-1, 3, 1, 0],
    [-1, 3, -1, 2],
    [2, 3, 1, 0],
    [0, 3, -1, 2],
    [0, 0, 1, -1],
  ] as const)('step from %i of %i by %i goes to %i', (current, count, dir, expected) => {
    expect(stepIndex(current, count, dir)).toBe(expected);
  });
});
