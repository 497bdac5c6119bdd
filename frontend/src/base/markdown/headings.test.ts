import { describe, expect, it } from 'vitest';
import { headingSlug } from './headings';

describe('headingSlug', () => {
  it.each([
    ['Hello World', 'hello-world'],
    ['  Spaced   Out  ', 'spaced-out'],
    ['What? (Really!) 100%', 'what-really-100'],
    ['snake_case__name', 'snake-case-name'],
    ['a - b -- c', 'a-b-c'],
    ['--Edges--', 'edges'],
    ['Café Übersicht', 'café-übersicht'],
    ['日本語 見出し', '日本語-見出し'],
    ['!!!', ''],
    ['', ''],
  ])('%j gives %j', (text, slug) => {
    expect(headingSlug(text)).toBe(slug);
  });
});
