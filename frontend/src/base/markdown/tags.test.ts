import { describe, expect, it } from 'vitest';
import { extractTags } from './tags';

describe('extractTags: body tags', () => {
  it.each([
    ['#tag', ['tag']],
    ['#Project/Alpha', ['project/alpha']],
    ['#a-b_c/d9', ['a-b_c/d9']],
    ['(#paren) [#br], #comma.', ['br', 'comma', 'paren']],
    ['#cafe', ['cafe']],
    // six hexadecimal digits read as a colour, word or not
    ['#decade', []],
    ['#fff #bed #a1b2c3 #a1b2c3d4 #FFF', []],
    ['#abcd #abcde #a1b2c3d', ['a1b2c3d', 'abcd', 'abcde']],
    ['#123 #1abc', []],
    ['x#tag a#b', []],
    ['##b url/#b', []],
    ['# Title\n## Sub', []],
    // the limit counts the tag without its "#"
    ['#x' + 'a'.repeat(63), ['x' + 'a'.repeat(63)]],
    ['#x' + 'a'.repeat(64), []],
    ['`#code` and\n```\n#fenced\n```\n#after', ['after']],
    ['~~~\n#unclosed', []],
    ['#Dup #dup #DUP', ['dup']],
    ['#b #a #c', ['a', 'b', 'c']],
    ['#é #\u00e9t', []],
  ])('%j', (text, expected) => {
    expect(extractTags(text)).toEqual(expected);
  });
});

describe('extractTags: front matter', () => {
  it.each([
    ['flow list', '---\ntags: [Alpha, "beta", \'Gamma\', , ]\n---\n', ['alpha', 'beta', 'gamma']],
    ['only the first flow line', '---\ntags: [a]\ntags: [b]\n---\n', ['a']],
    ['block list', '---\ntags:\n  - One\n  - "Two"\n- three\ntitle: x\n- not\n---\n', ['one', 'three', 'two']],
    ['CRLF block list', '---\r\ntags:\r\n  - One\r\n  - Two\r\n---\r\n', ['one', 'two']],
    ['scalar is not read', '---\ntags: single\n---\n', []],
    ['taken as written, union with the body', '---\ntags: [fff, "my tag", #x]\n---\n#body #FFF', ['#x', 'body', 'fff', 'my tag']],
    ['only one quote removed each side', '---\ntags: ["\'q\'"]\n---\n', ["'q'"]],
    ['tags: in the body is not front matter', 'tags: [a]\n#b', ['b']],
  ])('%s', (_name, text, expected) => {
    expect(extractTags(text)).toEqual(expected);
  });

  it('does not read front matter lines as body tags', () => {
    expect(extractTags('---\ntitle: "#notatag"\n---\n#real')).toEqual(['real']);
  });
});
