import { describe, expect, it } from 'vitest';
import { extractLinks } from './links';

describe('extractLinks', () => {
  it.each([
    ['wikilinks in order', '[[B]] then [[A#h|x]] and [[#local]]', ['B', 'A']],
    ['first written form wins', '[[Plan]] [[plan]] [x](PLAN.md)', ['Plan']],
    ['wikilinks come before Markdown links', '[m](Mark.md) [[Wiki]]', ['Wiki', 'Mark']],
    ['a wikilink ends at the first ]] on its line', '[[a]]b]] [[c\nd]]', ['a']],
    ['code is not scanned', '`[[Code]]`\n```\n[x](Fenced.md)\n```\n[[Real]]', ['Real']],
    ['images are skipped', '![pic](Pic.md) [doc](Doc.md)', ['Doc']],
    ['last segment without extension', '[a](notes/sub/Deep.markdown) [b](../Up.MD)', ['Deep', 'Up']],
    ['query and fragment removed', '[a](Note.md#part) [b](Other?x=1#y)', ['Note', 'Other']],
    ['percent decoding', '[a](My%20Note.md) [b](Bad%ZZ.md)', ['My Note', 'Bad%ZZ']],
    ['angle brackets allow spaces', '[a](<My Note.md> "title")', ['My Note']],
    ['up to the first whitespace', '[a](Note.md "title")', ['Note']],
    ['schemes, // and # are skipped', '[a](https://x.org/A.md) [b](mailto:x@y) [c](//h/C.md) [d](#e) [f](file:///G.md)', []],
    ['empty names are skipped', '[a]() [b](dir/) [[|alias]] [c](.md)', []],
    ['nothing', 'no links here', []],
  ])('%s', (_name, text, expected) => {
    expect(extractLinks(text)).toEqual(expected);
  });
});
