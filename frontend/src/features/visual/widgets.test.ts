import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Editor } from '@tiptap/core';
import { visualEditorExtensions } from './extensions';
import { displayImageSrc, imageFilePath } from './imageSrc';
import { assetUrl } from '../../base/bridge';
import { fenceBlocks, fenceWidgets, NeedsAltDecorations, widgetTiming, type FenceBlock } from './widgets';
import { widgetId } from './diagrams';

const editors: Editor[] = [];
beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  while (editors.length) editors.pop()?.destroy();
  vi.useRealTimers();
});

function open(markdown: string, extra: NonNullable<Parameters<typeof visualEditorExtensions>[0]>['extra'] = []): Editor {
  const element = document.body.appendChild(document.createElement('div'));
  const editor = new Editor({ element, extensions: visualEditorExtensions({ extra }), content: markdown });
  editors.push(editor);
  return editor;
}

describe('diagram widgets', () => {
  const NOTE = 'intro\n\n```mermaid\ngraph TD\n```\n\n```js\nx\n```\n\n```mermaid\npie\n```';

  it('draw under every block of their language after the quiet period, and hide its code', async () => {
    const drawn: string[][] = [];
    const opened: number[] = [];
    const widgets = fenceWidgets('testDecorations', {
      language: 'mermaid',
      hiddenClass: 'test-hidden-code',
      key: (b) => `t-${b.pos}-${b.source}`,
      prepare: async (blocks: FenceBlock[]) => {
        drawn.push(blocks.map((b) => b.source));
        return blocks.map((b) => b.source.toUpperCase());
      },
      draw: (_b, prepared) => {
        const dom = document.createElement('div');
        dom.className = 'test-widget';
        dom.textContent = String(prepared);
        return { dom };
      },
      onOpen: (pos) => opened.push(pos),
    });
    let redraw: (() => void) | null = null;
    const editor = open(NOTE, [widgets.configure({ onScheduler: (schedule) => (redraw = schedule) })]);
    expect(drawn).toEqual([]);
    await vi.advanceTimersByTimeAsync(widgetTiming.debounceMs);
    expect(drawn).toEqual([['graph TD', 'pie']]);
    const dom = editor.view.dom;
    expect([...dom.querySelectorAll('.test-widget')].map((w) => w.textContent)).toEqual(['GRAPH TD', 'PIE']);
    expect(dom.querySelectorAll('pre.test-hidden-code')).toHaveLength(2);

    // Typing restarts the wait; only one drawing follows a burst of changes.
    editor.commands.insertContentAt(1, 'a');
    await vi.advanceTimersByTimeAsync(widgetTiming.debounceMs - 1);
    editor.commands.insertContentAt(1, 'b');
    await vi.advanceTimersByTimeAsync(widgetTiming.debounceMs);
    expect(drawn).toHaveLength(2);

    // The owner can ask for a redraw (a new theme) without a change.
    (redraw as (() => void) | null)?.();
    await vi.advanceTimersByTimeAsync(widgetTiming.debounceMs);
    expect(drawn).toHaveLength(3);

    (dom.querySelector('.test-widget') as HTMLElement).click();
    expect(opened).toEqual([fenceBlocks(editor.state.doc, 'mermaid')[0]?.pos]);
    // The widget is not part of the note.
    expect((editor.storage as unknown as { markdown: { getMarkdown(): string } }).markdown.getMarkdown()).toBe(
      'baintro\n\n```mermaid\ngraph TD\n```\n\n```js\nx\n```\n\n```mermaid\npie\n```',
    );
  });

  it('images without a description are marked', () => {
    const editor = open('![](a.png)\n\n![  ](b.png)\n\n![a cat](c.png)', [NeedsAltDecorations]);
    const marked = () => [...editor.view.dom.querySelectorAll('img.img-needs-alt')].map((i) => i.getAttribute('src'));
    expect(marked()).toHaveLength(2);

    // Only what an edit wrote is looked at again; the marks follow every kind of change.
    const imageAt = (src: string) => {
      let at = -1;
      editor.state.doc.descendants((node, pos) => {
        if (node.type.name === 'image' && node.attrs.src === src) at = pos;
      });
      return at;
    };
    editor.commands.insertContentAt(0, { type: 'paragraph', content: [{ type: 'text', text: 'typed above' }] });
    expect(marked()).toHaveLength(2);
    editor.view.dispatch(editor.state.tr.setNodeAttribute(imageAt('c.png'), 'alt', ''));
    editor.view.dispatch(editor.state.tr.setNodeAttribute(imageAt('a.png'), 'alt', 'a dog'));
    expect(marked().sort()).toEqual(['b.png', 'c.png']);
    const b = imageAt('b.png');
    editor.view.dispatch(editor.state.tr.delete(b, b + 1));
    expect(marked()).toEqual(['c.png']);
    editor.commands.insertContentAt(editor.state.doc.content.size, '![](d.png)');
    expect(marked().sort()).toEqual(['c.png', 'd.png']);
  });

  it('widget ids are "mve-" and seven base-36 characters', () => {
    expect(widgetId()).toMatch(/^mve-[0-9a-z]{7}$/);
  });
});

describe('where an image is read from', () => {
  it.each([
    ['Note.assets/a.png', '/home/u/notes/Note.md', '/home/u/notes/Note.assets/a.png'],
    ['../pics/My%20cat.png', '/home/u/notes/sub/Note.md', '/home/u/notes/pics/My cat.png'],
    ['/abs/x.png', '/home/u/notes/Note.md', '/abs/x.png'],
    ['https://example.com/x.png', '/home/u/notes/Note.md', null],
    ['data:image/png;base64,AAAA', '/home/u/notes/Note.md', null],
    ['asset://localhost/x', '/home/u/notes/Note.md', null],
  ])('%s in %s', (src, note, file) => {
    expect(imageFilePath(src, note)).toBe(file);
  });

  it('a local file is shown through the asset address, a web address as it is', () => {
    expect(displayImageSrc('Note.assets/a.png', '/n/Note.md')).toBe(assetUrl('/n/Note.assets/a.png'));
    expect(displayImageSrc('https://e.com/x.png', '/n/Note.md')).toBe('https://e.com/x.png');
  });
});
