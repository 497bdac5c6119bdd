import { describe, expect, it } from 'vitest';
import { chunkNote, estimateTokens } from './semantic';

const words = (n: number, word = 'lorem') => Array.from({ length: n }, () => word).join(' ');

describe('chunkNote', () => {
  it.each([
    ['two 700-character paragraphs stay apart', ['a'.repeat(700), 'b'.repeat(700)], [700, 700]],
    ['two 500-character paragraphs join with a blank line', ['a'.repeat(500), 'b'.repeat(500)], [1002]],
    ['a third paragraph that would overflow opens a new chunk', ['a'.repeat(500), 'b'.repeat(500), 'c'.repeat(300)], [1002, 300]],
  ])('%s', (_case, paras, lengths) => {
    const text = paras.join('\n\n');
    const chunks = chunkNote(text);
    expect(chunks.map((c) => c.text.length)).toEqual(lengths);
    for (const c of chunks) expect(text.slice(c.startOffset, c.endOffset)).toBe(c.text);
    expect(chunks.map((c) => c.ord)).toEqual(chunks.map((_, i) => i));
  });

  it('cuts a long ASCII paragraph into windows of at most 2000 characters at spaces', () => {
    const para = words(900); // 5399 characters
    const text = `Intro line.\n\n${para}\n\nOutro.`;
    const chunks = chunkNote(text);
    expect(chunks[0]?.text).toBe('Intro line.');
    const windows = chunks.slice(1, -1);
    expect(windows.length).toBe(3);
    for (const w of windows) {
      expect(w.text.length).toBeLessThanOrEqual(2000);
      expect(w.text).toMatch(/^lorem( lorem)*$/); // cut between words, never inside one
      expect(text.slice(w.startOffset, w.endOffset)).toBe(w.text);
    }
    expect(windows.map((w) => w.text).join(' ')).toBe(para);
    expect(chunks.at(-1)?.text).toBe('Outro.');
  });

  it('cuts a 1,700-character non-ASCII paragraph by its token estimate', () => {
    const para = 'é'.repeat(1700);
    expect(estimateTokens(para)).toBe(1700);
    const chunks = chunkNote(para);
    expect(chunks.map((c) => c.text.length)).toEqual([1595, 105]);
    expect(chunks.map((c) => [c.startOffset, c.endOffset])).toEqual([
      [0, 1595],
      [1595, 1700],
    ]);
  });

  it('cuts at the window when the last space lies in its first half', () => {
    const para = `ab ${'x'.repeat(4000)}`;
    const chunks = chunkNote(para);
    expect(chunks[0]?.text.length).toBe(2000);
    expect(chunks.map((c) => c.text).join('')).toBe(para);
  });

  it('splits at blank lines holding whitespace, trims paragraphs and drops empty ones', () => {
    const text = '  first  \n \t \n\n\n   \n\nsecond\n';
    const chunks = chunkNote(text);
    expect(chunks).toEqual([{ ord: 0, text: 'first\n\nsecond', startOffset: 2, endOffset: text.indexOf('second') + 6 }]);
    expect(chunkNote(' \n\n \n')).toEqual([]);
  });
});
