import { describe, expect, it } from 'vitest';
import { clearPassageHighlights, findPassages, highlightPassage, normaliseQuote } from './passage';

describe('finding cited passages', () => {
  it.each([
    ['## A **bold** claim', 'a bold claim'],
    ['> - [x] done `code` here', 'done code here'],
    ['See [the docs](https://x) and ![pic](p.png) now', 'see the docs and now'],
    ['| a | b |', 'a b'],
    ['1. first\n2. second', 'first second'],
  ])('reads %j as %j', (quote, normalised) => {
    expect(normaliseQuote(quote)).toBe(normalised);
  });

  it('finds every occurrence across whitespace differences', () => {
    const text = 'one   two\nthree one two';
    expect(findPassages(text, 'one two')).toEqual([
      { start: 0, end: 9 },
      { start: 16, end: 23 },
    ]);
    expect(findPassages(text, 'four')).toEqual([]);
    expect(findPassages(text, '  ')).toEqual([]);
  });

  it('wraps the chosen match across elements and takes the spans out again', () => {
    const root = document.createElement('div');
    root.innerHTML = '<p>Alpha <strong>beta</strong> gamma</p><p>Alpha beta gamma</p>';
    const spans = highlightPassage(root, 'alpha **beta** gam', 1);
    expect(spans.map((s) => s.textContent)).toEqual(['Alpha beta gam']);
    expect(spans[0]?.parentElement).toBe(root.children[1]);
    const first = highlightPassage(document.body.appendChild(root), 'beta gamma', 0);
    expect(first.map((s) => s.textContent)).toEqual(['beta', ' gamma']);
    clearPassageHighlights(root);
    expect(root.innerHTML).toBe('<p>Alpha <strong>beta</strong> gamma</p><p>Alpha beta gamma</p>');
  });

  it('finds nothing for a passage that is gone', () => {
    const root = document.createElement('div');
    root.innerHTML = '<p>Now different</p>';
    expect(highlightPassage(root, 'old text')).toEqual([]);
  });
});
