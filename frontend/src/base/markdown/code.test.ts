import { describe, expect, it } from 'vitest';
import { blankCode } from './code';

describe('blankCode', () => {
  it.each([
    ['inline span', 'a `#x` b', 'a      b'],
    ['two spans on a line', '`a` b `c`', '    b    '],
    ['a lone backtick is text', 'a ` #b', 'a ` #b'],
    ['a span does not cross lines', 'a `b\nc` d', 'a `b\nc` d'],
    ['backtick fence', 'x\n```js\n#tag\n```\ny', 'x\n     \n    \n   \ny'],
    ['tilde fence', '~~~\n#t\n~~~\n#u', '   \n  \n   \n#u'],
    ['unclosed fence runs to the end', '```\n#a\n#b', '   \n  \n  '],
    ['longer run needed to close', '````\n```\n#a\n````\n#b', '    \n   \n  \n    \n#b'],
    ['other fence character does not close', '```\n~~~\n#a\n```\n#b', '   \n   \n  \n   \n#b'],
    ['closing with other indentation does not close', '  ```\n```\n#a\n  ```\n#b', '     \n   \n  \n     \n#b'],
    ['closing line with text after the run does not close', '```\n``` x\n#a\n```\n#b', '   \n     \n  \n   \n#b'],
    ['closing line with trailing spaces closes', '```\n#a\n``` \t\n#b', '   \n  \n     \n#b'],
    ['CRLF fence', '```\r\n#a\r\n```\r\n#b', '    \n   \n    \n#b'],
  ])('%s', (_name, text, expected) => {
    const out = blankCode(text);
    expect(out).toBe(expected);
    expect(out.length).toBe(text.length);
  });
});
