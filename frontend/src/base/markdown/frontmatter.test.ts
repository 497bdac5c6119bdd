import { describe, expect, it } from 'vitest';
import { frontMatterFence, generatedClasses, generatedKind, splitFrontMatter } from './frontmatter';

describe('splitFrontMatter', () => {
  it.each([
    ['plain block', '---\ntitle: A\ntags: [x]\n---\nBody', 'title: A\ntags: [x]', 'Body'],
    ['empty block', '---\n---\nBody', '', 'Body'],
    ['closed at end of text without line break', '---\na: 1\n---', 'a: 1', ''],
    ['byte-order mark before the block', '\uFEFF---\na: 1\n---\nBody', 'a: 1', 'Body'],
    ['CRLF line breaks', '---\r\na: 1\r\nb: 2\r\n---\r\nBody\r\n', 'a: 1\r\nb: 2', 'Body\r\n'],
    ['spaces and tabs after delimiters', '--- \t\na: 1\n---  \nBody', 'a: 1', 'Body'],
    ['first closing line wins', '---\na: 1\n---\nmid\n---\nend', 'a: 1', 'mid\n---\nend'],
    ['a line starting with --- but longer does not close', '---\na: 1\n---x\n---\nB', 'a: 1\n---x', 'B'],
    ['blank YAML lines are kept', '---\n\na: 1\n\n---\nB', '\na: 1\n', 'B'],
  ])('%s', (_name, text, frontmatter, body) => {
    expect(splitFrontMatter(text)).toEqual({ frontmatter, body });
  });

  it.each([
    ['--- not on the first line', '\n---\na: 1\n---\nBody'],
    ['never closed', '---\na: 1\nBody'],
    ['opening line with other text', '---a\nb: 1\n---\n'],
    ['four dashes', '----\na: 1\n---\n'],
    ['only an opening line', '---'],
    ['empty text', ''],
  ])('no block: %s', (_name, text) => {
    expect(splitFrontMatter(text)).toEqual({ frontmatter: null, body: text });
  });
});

describe('frontMatterFence', () => {
  it.each([
    '\uFEFF---\r\na: 1\r\n---  \r\nBody',
    '---\n---\nBody',
    '---\na: 1\n---',
    'no front matter\n---\n',
  ])('fence + body gives back the original text: %j', (text) => {
    const { fence, body } = frontMatterFence(text);
    expect(fence + body).toBe(text);
    expect(body).toBe(splitFrontMatter(text).body);
  });

  it('returns the whole block with both delimiter lines', () => {
    expect(frontMatterFence('---\na: 1\n---\nBody')).toEqual({ fence: '---\na: 1\n---\n', body: 'Body' });
    expect(frontMatterFence('Body')).toEqual({ fence: '', body: 'Body' });
  });
});

describe('generated notes', () => {
  it.each([
    ['> AI-generated summary\n\ntext', 'document', ['generated-doc'], ['generated-doc']],
    ['  \n> AI-generated Mind Map\n- a', 'mind-map', ['generated-doc', 'mind-map-doc'], ['generated-doc']],
    ['Some text\n> AI-generated', null, [], []],
    ['> ai-generated', null, [], []],
  ])('%j', (text, kind, reading, editor) => {
    expect(generatedKind(text)).toBe(kind);
    expect(generatedClasses(text, true)).toEqual(reading);
    expect(generatedClasses(text, false)).toEqual(editor);
  });
});
