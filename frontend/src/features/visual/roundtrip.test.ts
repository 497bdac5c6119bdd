// The Markdown round trip of the visual editor, through the real editor and its real parser and
// serializer: what a note looks like after it has been shown and saved from the formatted view.
import { afterEach, describe, expect, it } from 'vitest';
import { Editor } from '@tiptap/core';
import { visualEditorExtensions } from './extensions';
import { markdownOf } from './session';

const editors: Editor[] = [];
afterEach(() => {
  while (editors.length) editors.pop()?.destroy();
});

function open(markdown: string, attach = false): Editor {
  const element = attach ? document.body.appendChild(document.createElement('div')) : undefined;
  const editor = new Editor({ element, extensions: visualEditorExtensions(), content: markdown });
  editors.push(editor);
  return editor;
}

function roundTrip(markdown: string): string {
  return markdownOf(open(markdown)).getMarkdown();
}

describe('Markdown into the visual editor and back', () => {
  it.each([
    ['a callout keeps its fold and title', '> [!warning]+ Careful\n> text', '> [!warning]+ Careful\n> text'],
    ['an alias type is written canonically', '> [!caution]\n> body', '> [!warning]\n> body'],
    ['a callout without blocks', '> [!tip] Only a title', '> [!tip] Only a title'],
    ['a callout with two blocks', '> [!note]- Folded\n> one\n>\n> two', '> [!note]- Folded\n> one\n>\n> two'],
    ['a glued title is an ordinary quote', '> [!tip]Glued', '> \\[!tip\\]Glued'],
    ['a wikilink with an alias', 'See [[Plan|the plan]] and [[Other#Part]].', 'See [[Plan|the plan]] and [[Other#Part]].'],
    ['an aliased wikilink in a table cell', '| A | B |\n| --- | --- |\n| [[Plan\\|the plan]] | x |', '| A | B |\n| --- | --- |\n| [[Plan\\|the plan]] | x |\n'],
    ['a bare pipe in a cell stays inside its cell', '| A |\n| --- |\n| x\\|y |', '| A |\n| --- |\n| x\\|y |\n'],
    ['a task list stays tight', '- [ ] task\n- [x] done', '- [ ] task\n- [x] done'],
    ['a plain line end stays one', 'line one\nline two', 'line one\nline two'],
    ['a hard break keeps its two spaces', 'line one  \nline two', 'line one  \nline two'],
    ['a break in a table cell', '| A |\n| --- |\n| one<br>two |', '| A |\n| --- |\n| one<br>two |\n'],
    ['underscore italics come back with asterisks', 'an _italic_ word', 'an *italic* word'],
    ['a literal bracket is escaped', 'a [ b', 'a \\[ b'],
    ['highlight syntax stays literal text', 'a ==marked== word', 'a ==marked== word'],
    ['inline HTML marks', 'a <u>u</u> <mark>m</mark> x<sup>2</sup> H<sub>2</sub>O', 'a <u>u</u> <mark>m</mark> x<sup>2</sup> H<sub>2</sub>O'],
    ['a coloured highlight and text colour', '<mark data-color="#f00">r</mark> <span style="color: #ef4444">c</span>', '<mark data-color="#f00" style="background-color: #f00; color: inherit">r</mark> <span style="color: #ef4444">c</span>'],
    ['a colour that is not a colour is dropped', '<span style="color: red; background: url(x)">c</span> <span style="color: url(http://x)">d</span>', '<span style="color: red">c</span> d'],
    ['an image with a title', '![a diagram](pics/a\\(1\\).png "Figure")\n\nafter', '![a diagram](pics/a\\(1\\).png "Figure")\n\nafter'],
    ['ordered lists keep their start', '3. three\n4. four', '3. three\n4. four'],
    ['a fenced code block', '```js\nlet a = 1;\n```', '```js\nlet a = 1;\n```'],
    ['a link and an autolink', '[site](https://example.com) <https://example.com>', '[site](https://example.com) <https://example.com>'],
    ['a code block holding a fence gets a longer fence', '````md\n```js\nx\n```\n````', '````md\n```js\nx\n```\n````'],
    ['an image alone in a table cell is kept', '| A |\n| --- |\n| ![cat](c.png) |', '| A |\n| --- |\n| ![cat](c.png) |\n'],
    ['a wikilink with markup characters stays text', 'see [[a<b>|x"y]]', 'see [[a<b>|x"y]]'],
    ['a script element is dropped', 'a\n\n<script>alert(1)</script>\n\nb', 'a\n\nb'],
  ])('%s', (_name, input, expected) => {
    expect(roundTrip(input)).toBe(expected);
  });

  it('a table with a merged cell is written as HTML', () => {
    const out = roundTrip('<table><tr><th colspan="2">Both</th></tr><tr><td>a</td><td>b</td></tr></table>');
    expect(out.startsWith('<table')).toBe(true);
    expect(out).toContain('colspan="2"');
    expect(out).not.toContain('| ');
    // and it reads back as the same table
    expect(roundTrip(out)).toBe(out);
  });

  it('an aliased wikilink made inside a table cell is saved escaped', () => {
    const editor = open('| A |\n| --- |\n| x |');
    let cell = -1;
    editor.state.doc.descendants((node, pos) => {
      if (node.type.name === 'tableCell') cell = pos;
    });
    editor.chain().setTextSelection({ from: cell + 2, to: cell + 3 })
      .insertContent({ type: 'wikiLink', attrs: { target: 'Plan', alias: 'the plan' } }).run();
    expect(markdownOf(editor).getMarkdown()).toBe('| A |\n| --- |\n| [[Plan\\|the plan]] |\n');
  });

  it('checking a task item in the editor saves it checked', () => {
    const editor = open('- [ ] task', true);
    const box = editor.view.dom.querySelector<HTMLInputElement>('input[type="checkbox"]');
    expect(box).not.toBeNull();
    box?.click();
    expect(markdownOf(editor).getMarkdown()).toBe('- [x] task');
  });

  it('wikilinks become nodes with the alias shown', () => {
    const editor = open('[[Plan|the plan]] [[Solo]]', true);
    const spans = [...editor.view.dom.querySelectorAll<HTMLElement>('span.wiki-link')];
    expect(spans.map((s) => [s.dataset.target, s.dataset.alias ?? null, s.textContent])).toEqual([
      ['Plan', 'the plan', 'the plan'],
      ['Solo', null, 'Solo'],
    ]);
    expect(editor.state.doc.textBetween(0, editor.state.doc.content.size, ' ', (n) => n.type.spec.leafText?.(n) ?? '')).toContain('[[Plan|the plan]]');
  });

  it.each([
    ['pasted ==text== becomes a highlight', 'x', ' ==hi==', 'x <mark>hi</mark>'],
  ])('%s', (_name, initial, pasted, expected) => {
    const editor = open(initial, true);
    editor.commands.setTextSelection(editor.state.doc.content.size - 1);
    editor.view.pasteText(pasted, new Event('paste') as ClipboardEvent);
    expect(markdownOf(editor).getMarkdown()).toBe(expected);
  });

  it('a URL pasted over a selection makes it a link', () => {
    const editor = open('see docs', true);
    editor.commands.setTextSelection({ from: 5, to: 9 });
    editor.view.pasteText('https://example.com/docs', new Event('paste') as ClipboardEvent);
    expect(markdownOf(editor).getMarkdown()).toBe('see [docs](https://example.com/docs)');
  });
});
