import { CompletionContext, type Completion, type CompletionResult } from '@codemirror/autocomplete';
import { EditorState } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { describe, expect, it, vi } from 'vitest';
import { noteNamesFromPaths, wikilinkSource } from './wikilinks';

describe('note names for link completion', () => {
  it('takes ".md" notes by path, without the extension and without repeats', () => {
    expect(noteNamesFromPaths(['/w/b/Plan.md', '/w/a/Ideas.MD', '/w/x.markdown', '/w/c/Plan.md', '/w/notes.txt', '/w/.md'])).toEqual([
      'Ideas',
      'Plan',
    ]);
  });
});

async function complete(doc: string, explicit = false): Promise<CompletionResult | null> {
  const state = EditorState.create({ doc });
  const source = wikilinkSource(async () => ['Plan', 'Project', 'Ideas']);
  return source(new CompletionContext(state, doc.length, explicit));
}

describe('wikilink completion', () => {
  it.each([
    ['opens right after "[["', 'see [[', 6],
    ['keeps going while the name is typed', 'see [[Pl', 6],
    ['opens for a link after a closed one', '[[A]] and [[', 12],
  ])('%s', async (_name, doc, from) => {
    const result = await complete(doc);
    expect(result?.from).toBe(from);
    expect(result?.options.map((o) => o.label)).toEqual(['Plan', 'Project', 'Ideas']);
  });

  it.each([['no brackets', 'see Pl'], ['a closed link', 'see [[Plan]]'], ['a single bracket', 'see [Pl']])(
    'stays shut after %s',
    async (_name, doc) => {
      expect(await complete(doc)).toBeNull();
    },
  );

  it.each([
    ['typed brackets only', '[[Pl', '[[Plan]]'],
    ['brackets closed by the editor', '[[Pl]]', '[[Plan]]'],
  ])('accepting a name writes it with its closing brackets (%s)', async (_name, doc, expected) => {
    const caret = doc.indexOf('Pl') + 2;
    const view = new EditorView({ state: EditorState.create({ doc, selection: { anchor: caret } }) });
    const source = wikilinkSource(async () => ['Plan']);
    const result = await source(new CompletionContext(view.state, caret, false));
    const option = result?.options[0] as Completion;
    (option.apply as (v: EditorView, c: Completion, from: number, to: number) => void)(view, option, result?.from ?? 0, caret);
    expect(view.state.doc.toString()).toBe(expected);
    expect(view.state.selection.main.head).toBe(expected.length);
    view.destroy();
  });
});

describe('the note-name cache', () => {
  it('loads once, reloads after "vellumly-index-updated", and retries after a failure', async () => {
    vi.resetModules();
    const invoke = vi.fn();
    vi.doMock('../bridge', () => ({ invoke }));
    const { noteNames } = await import('./wikilinks');
    invoke.mockRejectedValueOnce(new Error('not ready'));
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(await noteNames()).toEqual([]);
    invoke.mockResolvedValueOnce([{ path: '/w/Plan.md', mtime: 1 }]);
    expect(await noteNames()).toEqual(['Plan']);
    expect(await noteNames()).toEqual(['Plan']);
    expect(invoke).toHaveBeenCalledTimes(2);
    expect(invoke).toHaveBeenCalledWith('index_note_mtimes');
    invoke.mockResolvedValueOnce([{ path: '/w/Plan.md', mtime: 1 }, { path: '/w/Ideas.md', mtime: 2 }]);
    window.dispatchEvent(new CustomEvent('vellumly-index-updated'));
    expect(await noteNames()).toEqual(['Ideas', 'Plan']);
    expect(invoke).toHaveBeenCalledTimes(3);
    error.mockRestore();
    vi.doUnmock('../bridge');
  });
});
