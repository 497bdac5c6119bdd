import { CompletionContext, type Completion, type CompletionResult } from '@codemirror/autocomplete';
import { EditorState } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { describe, expect, it } from 'vitest';
import { linkNamesSlot, wikilinkSource } from './wikilinks';

describe('the names the host gives', () => {
  it('are read from the editor state, so each editor offers its own host\'s names', async () => {
    const names = ['a', 'Plan', 'a'];
    const state = EditorState.create({ doc: '[[', extensions: linkNamesSlot(() => names) });
    const result = await wikilinkSource()(new CompletionContext(state, 2, false));
    expect(result?.options.map((o) => o.label)).toEqual(['a', 'Plan', 'a']);
    expect(result?.options.map((o) => o.sortText)).toEqual(['0', '1', '2']);
    const bare = EditorState.create({ doc: '[[' });
    expect((await wikilinkSource()(new CompletionContext(bare, 2, false)))?.options).toEqual([]);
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
