import { markdown } from '@codemirror/lang-markdown';
import { ensureSyntaxTree, foldable } from '@codemirror/language';
import { EditorState, type Extension } from '@codemirror/state';
import { describe, expect, it } from 'vitest';
import { activeFormats, CALLOUT_MARKER_CLASS, HIGHLIGHT_CLASS, insidePair, markRanges } from './marks';
import { markdownSet } from './setup';

function stateOf(text: string, extensions: Extension = markdown()): EditorState {
  const cursor = text.indexOf('|');
  const state = EditorState.create({
    doc: text.replace('|', ''),
    selection: { anchor: Math.max(0, cursor) },
    extensions,
  });
  ensureSyntaxTree(state, state.doc.length, 5000);
  return state;
}

function decorated(text: string): string[] {
  const state = stateOf(text);
  return markRanges(state).map((r) => `${r.cls === HIGHLIGHT_CLASS ? 'hl' : 'callout'}:${state.sliceDoc(r.from, r.to)}`);
}

describe('highlight and callout decorations', () => {
  it.each([
    ['a highlight in text', 'say ==this== and ==that==', ['hl:==this==', 'hl:==that==']],
    ['not inside a fenced code block', '```\n==x==\n```\n==y==', ['hl:==y==']],
    ['not inside inline code', 'a `==x==` b', []],
    ['not on a run of three', 'a ===x=== b', []],
    ['a callout marker with its fold sign', '> [!tip]+ Title\n> text', ['callout:> [!tip]+']],
    ['not a callout marker inside code', '```\n> [!note]\n```', []],
  ])('%s', (_name, text, expected) => {
    expect(decorated(text)).toEqual(expected);
  });
});

describe('toolbar state', () => {
  it.each([
    ['bold', 'a **b|c** d', 'StrongEmphasis'],
    ['italic', 'a _b|c_ d', 'Emphasis'],
    ['heading 2', '## ti|tle', 'ATXHeading2'],
    ['quote', '> quo|ted', 'Blockquote'],
    ['inline code', 'a `co|de` b', 'InlineCode'],
    ['underline tag', 'a <u>b|c</u> d', 'u'],
    ['highlight by match', 'a ==b|c== d', 'mark'],
    ['mark tag', 'a <mark>b|c</mark> d', 'mark'],
  ])('%s lights its button', (_name, text, name) => {
    expect(activeFormats(stateOf(text)).has(name)).toBe(true);
  });

  it('plain text lights none of the formats', () => {
    const formats = activeFormats(stateOf('plain te|xt'));
    for (const name of ['StrongEmphasis', 'Emphasis', 'mark', 'u', 'sup', 'sub', 'InlineCode']) expect(formats.has(name)).toBe(false);
  });

  it.each([
    ['<sup>x</sup>', 5, true],
    ['<sup>x</sup>', 12, true],
    ['<sup>x</sup>', 0, false],
    ['<sup>x</sup> y', 13, false],
    ['<sup>x', 6, false],
  ])('inside a tag pair: %s at %i', (line, offset, expected) => {
    expect(insidePair(line, offset, '<sup>', '</sup>')).toBe(expected);
  });
});

describe('list folding', () => {
  it('folds a multi-line item from the end of its first line', () => {
    const state = stateOf('- a\n  - b\n  - c\n- d', markdownSet());
    const first = state.doc.line(1);
    expect(foldable(state, first.from, first.to)).toEqual({ from: first.to, to: state.doc.line(3).to });
    const last = state.doc.line(4);
    expect(foldable(state, last.from, last.to)).toBeNull();
  });
});
