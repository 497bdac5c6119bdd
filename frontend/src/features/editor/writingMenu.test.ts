import { EditorState } from '@codemirror/state';
import { describe, expect, it } from 'vitest';
import { menuSelection, type TextRange } from './writingMenu';

const TEXT = 'We meet on Monday.   Then lunch.';
const at = (anchor: number, head = anchor) => EditorState.create({ doc: TEXT, selection: { anchor, head } });
const MONDAY: TextRange = { from: 11, to: 17 };

describe('the writing menu acts on', () => {
  it.each<[string, EditorState, TextRange | null, TextRange | null]>([
    ['the selection when it holds text', at(0, 2), null, { from: 0, to: 2 }],
    ['a backwards selection, start first', at(17, 11), null, MONDAY],
    ['the selection rather than a remembered one', at(0, 2), MONDAY, { from: 0, to: 2 }],
    ['the remembered selection when the caret is inside it', at(14), MONDAY, MONDAY],
    ['the remembered selection when the caret is at its end', at(17), MONDAY, MONDAY],
    ['nothing when the caret is outside the remembered selection', at(25), MONDAY, null],
    ['nothing for a selection of blanks', at(18, 21), null, null],
    ['nothing for a remembered selection of blanks', at(19), { from: 18, to: 21 }, null],
    ['nothing for a caret alone', at(3), null, null],
  ])('%s', (_name, state, remembered, range) => {
    expect(menuSelection(state, remembered)).toEqual(range);
  });
});
