import { describe, expect, it } from 'vitest';
import { highlightStart, matchHighlight } from './highlight';

describe('matchHighlight', () => {
  it.each([
    ['==a==b==', { raw: '==a==', text: 'a' }],
    ['==a=b== rest', { raw: '==a=b==', text: 'a=b' }],
    ['==two words== and ==more==', { raw: '==two words==', text: 'two words' }],
    ['==**bold**==', { raw: '==**bold**==', text: '**bold**' }],
    // the first closing is followed by "=", so the match runs on to a later one
    ['==a===b==', { raw: '==a===b==', text: 'a===b' }],
    ['====', null],
    ['===', null],
    ['==a===', null],
    ['== a =', null],
    ['==a\nb==', null],
    ['==a=', null],
    ['==a ==', { raw: '==a ==', text: 'a ' }],
    ['===a==', null],
    ['x==a==', null],
  ])('%j', (src, expected) => {
    expect(matchHighlight(src)).toEqual(expected);
  });

  it('finds where a highlight may start', () => {
    expect(highlightStart('ab ==c==')).toBe(3);
    expect(highlightStart('a = b')).toBeUndefined();
  });
});
