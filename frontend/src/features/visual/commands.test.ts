import { afterEach, describe, expect, it } from 'vitest';
import { Editor } from '@tiptap/core';
import { visualEditorExtensions } from './extensions';
import { markdownOf } from './session';
import {
  applyFenceSource,
  dateTimeText,
  fenceAtCursor,
  mapRemembered,
  LINK_REFUSED_TEXT,
  linkUrlError,
  moveListItem,
  toolbarState,
} from './commands';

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

/** Position of the first occurrence of a text in the document. */
function posOf(editor: Editor, text: string): number {
  let found = -1;
  editor.state.doc.descendants((node, pos) => {
    if (found < 0 && node.isText && node.text?.includes(text)) found = pos + (node.text?.indexOf(text) ?? 0);
  });
  return found;
}

const md = (editor: Editor) => markdownOf(editor).getMarkdown();

describe('callouts in the editor', () => {
  it('Enter in an empty last paragraph leaves the callout', () => {
    const editor = open('> [!tip] Title\n> body', true);
    editor.commands.setTextSelection(posOf(editor, 'body') + 4);
    editor.view.someProp('handleKeyDown', (f) => f(editor.view, new KeyboardEvent('keydown', { key: 'Enter' })));
    editor.view.someProp('handleKeyDown', (f) => f(editor.view, new KeyboardEvent('keydown', { key: 'Enter' })));
    editor.commands.insertContent('outside');
    expect(md(editor)).toBe('> [!tip] Title\n> body\n\noutside');
  });

  it('Enter in the title goes to the first block, or makes one', () => {
    const editor = open('> [!tip] Title', true);
    editor.commands.setTextSelection(posOf(editor, 'Title') + 2);
    editor.view.someProp('handleKeyDown', (f) => f(editor.view, new KeyboardEvent('keydown', { key: 'Enter' })));
    editor.commands.insertContent('first');
    expect(md(editor)).toBe('> [!tip] Title\n> first');
  });

  it.each([
    ['setCallout on an empty selection', '', (e: Editor) => e.commands.setCallout('caution'), '> [!warning] Title\n> body'],
    ['setCallout wraps the selected blocks', 'one\n\ntwo', (e: Editor) => e.chain().selectAll().setCallout('tip').run(), '> [!tip]\n> one\n>\n> two'],
    ['setCalloutType changes the innermost callout', '> [!note] T\n> x', (e: Editor) => e.chain().setTextSelection(posOf(e, 'x')).setCalloutType('faq').run(), '> [!question] T\n> x'],
    ['unsetCallout keeps the title as a paragraph', '> [!note] T\n> x', (e: Editor) => e.chain().setTextSelection(posOf(e, 'x')).unsetCallout().run(), 'T\n\nx'],
    ['toggleCalloutFold folds and unfolds', '> [!note] T\n> x', (e: Editor) => e.chain().setTextSelection(posOf(e, 'x')).toggleCalloutFold().run(), '> [!note]- T\n> x'],
    ['toggleCalloutFold opens a folded one', '> [!note]- T\n> x', (e: Editor) => e.chain().setTextSelection(posOf(e, 'x')).toggleCalloutFold().run(), '> [!note]+ T\n> x'],
  ])('%s', (_name, input, run, expected) => {
    const editor = open(input);
    run(editor);
    expect(md(editor)).toBe(expected);
  });

  it('the fold toggle button folds the callout without moving the caret', () => {
    const editor = open('> [!note] T\n> x', true);
    const button = editor.view.dom.querySelector<HTMLButtonElement>('.callout-fold-toggle');
    expect(button?.getAttribute('aria-label')).toBe('Collapse or expand callout');
    expect(button?.getAttribute('aria-expanded')).toBe('true');
    button?.click();
    expect(md(editor)).toBe('> [!note]- T\n> x');
    expect(editor.view.dom.querySelector('.callout')?.classList.contains('is-collapsed')).toBe(true);
    expect(button?.getAttribute('aria-expanded')).toBe('false');
  });
});

describe('toolbar commands', () => {
  it('typing [[Plan]] makes a wikilink node', () => {
    const editor = open('', true);
    const type = (text: string) => {
      for (const ch of text) {
        const { from, to } = editor.state.selection;
        const handled = editor.view.someProp('handleTextInput', (f) => f(editor.view, from, to, ch, () => editor.state.tr.insertText(ch, from, to)));
        if (!handled) editor.view.dispatch(editor.state.tr.insertText(ch, from, to));
      }
    };
    type('see [[Plan|the plan]]');
    expect(editor.view.dom.querySelector('span.wiki-link')?.getAttribute('data-target')).toBe('Plan');
    expect(md(editor)).toBe('see [[Plan|the plan]]');
  });

  it('clicking a wikilink asks to follow its target', () => {
    const editor = open('go [[Plan#Goals]]', true);
    const followed: string[] = [];
    editor.view.dom.addEventListener('wikilink:follow', (e) => followed.push((e as CustomEvent<string>).detail));
    const pos = posOf(editor, 'go') + 3;
    editor.view.someProp('handleClickOn', (f) => f(editor.view, pos, editor.state.doc.nodeAt(pos)!, pos, new MouseEvent('click'), true));
    expect(followed).toEqual(['Plan#Goals']);
  });

  it.each([
    ['up', '- a\n- b\n- c', 'b', -1, '- b\n- a\n- c'],
    ['down', '- a\n- b\n- c', 'b', 1, '- a\n- c\n- b'],
    ['a task item', '- [ ] a\n- [x] b', 'a', 1, '- [x] b\n- [ ] a'],
  ] as const)('moving a list item %s', (_name, input, at, dir, expected) => {
    const editor = open(input);
    editor.commands.setTextSelection(posOf(editor, at) + 1);
    expect(moveListItem(editor, dir)).toBe(true);
    expect(md(editor)).toBe(expected);
    expect(editor.state.doc.textBetween(editor.state.selection.from - 1, editor.state.selection.from)).toBe(at);
  });

  it('the first item does not move up', () => {
    const editor = open('- a\n- b');
    editor.commands.setTextSelection(posOf(editor, 'a'));
    expect(moveListItem(editor, -1)).toBe(false);
    expect(md(editor)).toBe('- a\n- b');
  });

  it.each([
    ['https://example.com', null],
    ['mailto:me@example.com', null],
    ['tel:+123', null],
    ['example.com/page', null],
    ['javascript:alert(1)', LINK_REFUSED_TEXT],
    ['file:///etc/passwd', LINK_REFUSED_TEXT],
    ['data:text/html,x', LINK_REFUSED_TEXT],
  ])('link %s', (url, expected) => {
    expect(linkUrlError(url)).toBe(expected);
  });

  it('a javascript: link in a note never becomes a link', () => {
    const editor = open('[x](javascript:alert(1))', true);
    expect(editor.view.dom.querySelector('a')).toBeNull();
    expect(md(editor)).toBe('\\[x\\](javascript:alert(1))');
  });

  it('date and time are written as YYYY-MM-DD HH:MM', () => {
    expect(dateTimeText(new Date(2026, 0, 5, 7, 3))).toBe('2026-01-05 07:03');
  });

  it('the toolbar knows where the cursor is', () => {
    const editor = open('## Head\n\n- [ ] t\n\n```mermaid\ngraph TD\n```');
    editor.commands.setTextSelection(posOf(editor, 'Head') + 1);
    expect(toolbarState(editor)).toMatchObject({ heading: 2, inListItem: false, mermaid: false });
    editor.commands.setTextSelection(posOf(editor, 't') + 1);
    expect(toolbarState(editor)).toMatchObject({ heading: null, inListItem: true, taskList: true });
    editor.commands.setTextSelection(posOf(editor, 'graph') + 1);
    expect(toolbarState(editor)).toMatchObject({ mermaid: true, codeBlock: true, chart: false });
  });
});

describe('a designer result goes back into its block', () => {
  it('replaces the remembered block even after typing elsewhere', () => {
    const editor = open('intro\n\n```mermaid\ngraph TD\n```\n\n```mermaid\npie\n```');
    editor.commands.setTextSelection(posOf(editor, 'graph') + 1);
    const at = fenceAtCursor(editor, 'mermaid');
    expect(at?.source).toBe('graph TD');
    let remembered = at?.pos ?? null;
    editor.on('transaction', ({ transaction }) => (remembered = mapRemembered(remembered, transaction.mapping)));
    editor.commands.insertContentAt(1, 'more ');
    applyFenceSource(editor, 'mermaid', 'graph LR\nA-->B', remembered);
    expect(md(editor)).toBe('more intro\n\n```mermaid\ngraph LR\nA-->B\n```\n\n```mermaid\npie\n```');
  });

  it('inserts a new block at the cursor when the remembered one was deleted', () => {
    const editor = open('intro\n\n```mermaid\ngraph TD\n```');
    editor.commands.setTextSelection(posOf(editor, 'graph') + 1);
    const at = fenceAtCursor(editor, 'mermaid');
    let remembered = at?.pos ?? null;
    editor.on('transaction', ({ transaction }) => (remembered = mapRemembered(remembered, transaction.mapping)));
    editor.chain().setTextSelection({ from: 7, to: editor.state.doc.content.size }).deleteSelection().run();
    expect(remembered).toBeNull();
    editor.commands.setTextSelection(6);
    applyFenceSource(editor, 'mermaid', 'pie', remembered);
    expect(md(editor)).toContain('```mermaid\npie\n```');
    expect(md(editor).startsWith('intro')).toBe(true);
    // The caret is after the new block, whose code is hidden behind its preview.
    expect(editor.isActive('codeBlock')).toBe(false);
    editor.commands.insertContent('next');
    expect(md(editor)).toMatch(/```mermaid\npie\n```\n\nnext$/);
  });
});
