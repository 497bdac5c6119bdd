import { flushSync, mount, unmount } from 'svelte';
import { language } from '@codemirror/language';
import { EditorView } from '@codemirror/view';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SourceEditorHandle } from '../../state/workspace/api';
import SourceEditor from './SourceEditor.svelte';
import { EDITOR_REPORT_QUIET_MS } from './documents';
import { calloutText } from './format';

// jsdom lays nothing out; the editor measures text ranges once a frame passes.
// A language loads with a dynamic import, which a busy machine can take seconds over.
const LANGUAGE_LOAD_MS = 10_000;

const emptyRects = () => Object.assign([], { item: () => null }) as unknown as DOMRectList;
Range.prototype.getClientRects ??= emptyRects;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

interface Props {
  docId: string | null;
  path: string | null;
  content: string;
  onchange: (text: string, docId: string | null) => void;
  onaiaction?: (action: { actionId: string; option?: string; from: number; to: number; text: string }) => void;
}

// The root passes props as a reactive object; this mirrors that so a test can switch tabs.
function host(initial: Props) {
  const target = document.createElement('div');
  document.body.append(target);
  const props = $state({ ...initial });
  const component = mount(SourceEditor, { target, props }) as unknown as SourceEditorHandle & {
    flush(): void;
    insertText(text: string): void;
    getSelection(): { from: number; to: number; text: string } | null;
  };
  flushSync();
  const view = () => EditorView.findFromDOM(target.querySelector('.cm-editor') as HTMLElement) as EditorView;
  // A key as the user types it; `held` leaves the edit waiting for the next frame, as it does
  // between a key and its drawing (the root flushes before a save or a switch).
  const type = (text: string, held = false) => {
    const v = view();
    const at = v.state.selection.main.head;
    v.dispatch({ changes: { from: at, insert: text }, selection: { anchor: at + text.length }, userEvent: 'input.type' });
    if (!held) component.flush();
    flushSync();
  };
  const set = (patch: Partial<Props>) => {
    Object.assign(props, patch);
    flushSync();
  };
  const button = (label: string) => target.querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`);
  return { target, props, component, view, type, set, button, done: () => (unmount(component), target.remove()) };
}

let next = 0;
const fresh = (name: string) => `${name}-${++next}`;

describe('the source editor', () => {
  let h: ReturnType<typeof host>;
  let changes: string[];
  beforeEach(() => {
    changes = [];
  });
  afterEach(() => h?.done());

  it('reports every user edit with the whole text', () => {
    h = host({ docId: fresh('a'), path: '/n/a.md', content: 'hi', onchange: (t) => changes.push(t) });
    h.view().dispatch({ selection: { anchor: 2 } });
    h.type('!');
    h.type('?');
    expect(changes).toEqual(['hi!', 'hi!?']);
  });

  it('hands keys over once typing pauses, all at once, each to the document it was typed in', async () => {
    const reports: [string, string | null][] = [];
    const a = fresh('a');
    h = host({ docId: a, path: '/n/a.md', content: 'hi', onchange: (t, id) => reports.push([t, id]) });
    h.view().dispatch({ selection: { anchor: 2 } });
    h.type('!', true);
    h.type('?', true);
    expect(reports).toEqual([]);
    await new Promise((r) => setTimeout(r, EDITOR_REPORT_QUIET_MS + 50));
    expect(reports).toEqual([['hi!?', a]]);

    // A switch before the frame: the edit still goes to its own document, not the one shown next.
    h.type('.', true);
    const b = fresh('b');
    h.set({ docId: b, path: '/n/b.md', content: 'bee' });
    expect(reports.at(-1)).toEqual(['hi!?.', a]);
    expect(h.view().state.doc.toString()).toBe('bee');
  });

  it.each([
    ['CRLF', 'A\r\n\r\nB\r\n', 1, 'A!\r\n\r\nB\r\n'],
    ['CRLF without a final newline', 'one\r\n\r\nLast line', 14, 'one\r\n\r\nLast line!'],
  ])('keeps the line ends of a %s note through an edit, and reports nothing on open', (_name, content, at, expected) => {
    const reports: string[] = [];
    h = host({ docId: fresh('crlf'), path: '/n/a.md', content, onchange: (t) => reports.push(t) });
    expect(reports).toEqual([]);
    h.view().dispatch({ selection: { anchor: at } });
    h.type('!');
    expect(reports).toEqual([expected]);
    // The host's echo of the edit changes nothing in the editor.
    h.set({ content: expected });
    expect(h.view().state.doc.toString()).toBe(expected.replace(/\r\n/g, '\n'));
    expect(reports).toHaveLength(1);
  });

  it('keeps both an edit waiting to be handed over and a change from outside that arrives meanwhile', () => {
    const reports: string[] = [];
    h = host({ docId: fresh('both'), path: '/n/a.md', content: 'one\ntwo\nthree', onchange: (t) => reports.push(t) });
    h.view().dispatch({ selection: { anchor: 3 } });
    h.type(' typed', true);
    h.set({ content: 'one\ntwo\nthree from disk' });
    expect(h.view().state.doc.toString()).toBe('one typed\ntwo\nthree from disk');
    expect(reports).toEqual(['one typed\ntwo\nthree from disk']);
  });

  it('keeps each document\'s undo history across a tab switch and forgets a dropped one', () => {
    const onchange = (t: string) => {
      changes.push(t);
      h.props.content = t;
    };
    const a = fresh('a');
    const b = fresh('b');
    h = host({ docId: a, path: '/n/a.md', content: 'one', onchange });
    h.view().dispatch({ selection: { anchor: 3 } });
    h.type(' more');
    h.set({ docId: b, path: '/n/b.md', content: 'two' });
    expect(h.view().state.doc.toString()).toBe('two');
    h.set({ docId: a, path: '/n/a.md', content: 'one more' });
    expect(h.view().state.selection.main.head).toBe(8);
    h.component.undo();
    flushSync();
    expect(h.view().state.doc.toString()).toBe('one');

    h.component.dropDocument(a);
    h.set({ docId: b, path: '/n/b.md', content: 'two' });
    h.set({ docId: a, path: '/n/a.md', content: 'fresh' });
    h.component.undo();
    expect(h.view().state.doc.toString()).toBe('fresh');
  });

  it('takes a change from outside as its own undo step and does not echo it back', () => {
    h = host({ docId: fresh('ext'), path: '/n/a.md', content: 'before', onchange: (t) => (changes.push(t), (h.props.content = t)) });
    h.view().dispatch({ selection: { anchor: 6 } });
    h.type('!');
    h.set({ content: 'after a disk change' });
    expect(h.view().state.doc.toString()).toBe('after a disk change');
    expect(changes).toEqual(['before!']);
    h.component.undo();
    expect(h.view().state.doc.toString()).toBe('before!');
    h.component.undo();
    expect(h.view().state.doc.toString()).toBe('before');
  });

  it('keeps the undo history when the pane is rebuilt for the same document', () => {
    const id = fresh('rebuilt');
    const onchange = (t: string) => (h.props.content = t);
    h = host({ docId: id, path: '/n/a.md', content: 'one', onchange });
    h.view().dispatch({ selection: { anchor: 3 } });
    h.type(' two');
    h.done();
    h = host({ docId: id, path: '/n/a.md', content: 'one two', onchange });
    expect(h.view().state.selection.main.head).toBe(7);
    h.component.undo();
    expect(h.view().state.doc.toString()).toBe('one');
  });

  it('clamps a restored selection and scrolls to a line only when it exists', () => {
    h = host({ docId: fresh('a'), path: '/n/a.md', content: 'l1\nl2\nl3', onchange: () => {} });
    h.component.restoreState({ anchor: 1, head: 999, scrollTop: 0 });
    expect(h.component.getState()).toMatchObject({ anchor: 1, head: 8 });
    h.component.scrollToLine(2);
    expect(h.view().state.selection.main.head).toBe(3);
    h.component.scrollToLine(9);
    expect(h.view().state.selection.main.head).toBe(3);
  });

  it('wraps the selection with Bold, unwraps it again, and Link keeps the selected text', () => {
    h = host({ docId: fresh('a'), path: '/n/a.md', content: 'say x now', onchange: (t) => changes.push(t) });
    h.view().dispatch({ selection: { anchor: 4, head: 5 } });
    h.button('Bold')?.click();
    expect(h.view().state.doc.toString()).toBe('say **x** now');
    h.button('Bold')?.click();
    expect(h.view().state.doc.toString()).toBe('say x now');
    h.button('Link')?.click();
    expect(h.view().state.doc.toString()).toBe('say [x](url) now');
    h.component.flush();
    expect(changes.at(-1)).toBe('say [x](url) now');
  });

  it('shows the Markdown tools only for notes, with the writing menu present but disabled', () => {
    h = host({ docId: fresh('a'), path: '/n/a.md', content: 'text', onchange: () => {} });
    expect(h.button('Bold')).not.toBeNull();
    expect(h.button('Move List Item Down')?.disabled).toBe(true);
    // Without a dictation model the button offers the download instead of recording.
    expect(h.button('Voice typing needs a one-time download in Settings')?.disabled).toBe(false);
    expect(h.button('Writing assistant')?.disabled).toBe(false);
    h.set({ docId: 'c', path: '/c/app.json', content: '{}' });
    expect(h.button('Bold')).toBeNull();
    expect(h.button('Find and Replace (Ctrl+F)')).not.toBeNull();
    expect(h.button('Undo')).not.toBeNull();
  });

  it('the writing menu acts on the selection it opened for, with option submenus, callouts and Escape', () => {
    const actions: unknown[] = [];
    h = host({ docId: fresh('w'), path: '/n/w.md', content: 'one two three', onchange: () => {}, onaiaction: (a) => actions.push(a) });
    const v = h.view();
    const menu = () => document.querySelector('[role="menu"][aria-label="AI actions"]');
    const item = (label: string) => [...document.querySelectorAll<HTMLElement>('[role="menuitem"]')].find((b) => (b.querySelector('.label') ?? b).textContent?.trim() === label || b.getAttribute('aria-label') === label);
    const press = (label: string) => {
      item(label)?.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
      flushSync();
    };
    const escape = () => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      flushSync();
    };
    // Nothing selected: nothing opens.
    h.button('Writing assistant')?.click();
    flushSync();
    expect(menu()).toBeNull();

    v.dispatch({ selection: { anchor: 4, head: 7 } });
    h.button('Writing assistant')?.click();
    flushSync();
    expect(menu()).not.toBeNull();
    expect(item('Improve')?.getAttribute('data-affordance')).toBe('ai:improve');
    press('Change Tone');
    expect(item('Casual')).toBeTruthy();
    escape();
    expect(item('Improve')).toBeTruthy();
    escape();
    expect(menu()).toBeNull();

    h.button('Writing assistant')?.click();
    flushSync();
    press('Translate');
    press('French');
    expect(menu()).toBeNull();
    expect(actions).toEqual([{ actionId: 'translate', option: 'French', from: 4, to: 7, text: 'two' }]);

    h.button('Writing assistant')?.click();
    flushSync();
    press('Insert Callout');
    press('Tip');
    expect(v.state.doc.toString()).toBe(`one ${calloutText('tip', 'two')} three`);
  });

  it('colours by the file extension, loading languages on demand, and a stale load is dropped', async () => {
    const lang = () => h.view().state.facet(language)?.name ?? null;
    h = host({ docId: fresh('code'), path: '/c/data.json', content: '{}', onchange: () => {} });
    await vi.waitFor(() => expect(lang()).toBe('json'), { timeout: LANGUAGE_LOAD_MS });
    // A slow load for the previous file must not win over the newer choice.
    h.set({ path: '/c/app.py' });
    h.set({ path: '/c/notes.md' });
    expect(lang()).toBe('markdown');
    await new Promise((r) => setTimeout(r, 50));
    expect(lang()).toBe('markdown');
    h.set({ path: '/c/notes.txt' });
    await vi.waitFor(() => expect(lang()).toBeNull(), { timeout: LANGUAGE_LOAD_MS });
  }, 3 * LANGUAGE_LOAD_MS);

  it('inserts the table picked on the grid', () => {
    h = host({ docId: fresh('a'), path: '/n/a.md', content: '', onchange: () => {} });
    h.button('Table')?.click();
    flushSync();
    const cell = h.target.querySelector<HTMLButtonElement>('.table-grid button[data-rows="3"][data-columns="2"]');
    cell?.dispatchEvent(new MouseEvent('mouseenter'));
    flushSync();
    expect(h.target.querySelector('.table-grid .caption')?.textContent).toBe('3 x 2');
    cell?.click();
    flushSync();
    expect(h.view().state.doc.toString()).toBe('\n| Column 1 | Column 2 |\n| --- | --- |\n|  |  |\n|  |  |\n');
    expect(h.target.querySelector('.table-grid')).toBeNull();
  });

  it('ignores a dropped file that is not an image', () => {
    const read = vi.spyOn(FileReader.prototype, 'readAsDataURL');
    h = host({ docId: fresh('a'), path: '/n/a.md', content: 'x', onchange: () => {} });
    const data = { files: [new File(['a'], 'a.txt', { type: 'text/plain' })], types: ['Files'] };
    const drop = new Event('drop', { bubbles: true, cancelable: true }) as DragEvent;
    Object.defineProperty(drop, 'dataTransfer', { value: data });
    h.view().contentDOM.dispatchEvent(drop);
    expect(read).not.toHaveBeenCalled();
    expect(h.view().state.doc.toString()).toBe('x');
    read.mockRestore();
  });
});
