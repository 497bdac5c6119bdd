import { describe, expect, it } from 'vitest';
import { Editor } from '@tiptap/core';
import { visualEditorExtensions } from '../visual/extensions';
import { markdownOf } from '../visual/session';
import { richEditorKeeps, withTrailingBreaks } from './cardText';

// What the card editor itself does with a card: load the Markdown, write it back untouched.
function writtenBack(text: string): string {
  const editor = new Editor({ extensions: visualEditorExtensions(), content: '' });
  editor.commands.setContent(text, { emitUpdate: false });
  const out = markdownOf(editor).getMarkdown();
  editor.destroy();
  return out;
}

describe('a text card opens in the rich editor only when that cannot change it', () => {
  it.each([
    ['an empty new card', '', true],
    ['a heading and a paragraph', '## Idea\n\nSome **bold** text and a [[Note]].', true],
    ['a final line break', 'Plain words\n', true],
    ['a bullet list', '- one\n- two', true],
    ['a setext heading', 'Title\n=====', false],
    ['an HTML comment', 'Text <!-- kept -->', false],
    ['underscore emphasis', '_soft_ words', false],
  ])('%s', (_name, text, rich) => {
    expect(richEditorKeeps(text, writtenBack(text))).toBe(rich);
  });

  it.each([
    ['', 'a', 'a'],
    ['x\n', 'y', 'y\n'],
    ['x\r\n\r\n', 'y\n', 'y\r\n\r\n'],
    ['x', 'y\n\n', 'y'],
  ])('a commit of %j as %j keeps the final line breaks: %j', (original, written, expected) => {
    expect(withTrailingBreaks(original, written)).toBe(expected);
  });
});
