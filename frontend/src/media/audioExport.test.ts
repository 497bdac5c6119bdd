import { describe, expect, it } from 'vitest';
import { companionFolder, numberedName, progressText } from './audioExport';

describe('audio export', () => {
  it.each([
    [0, 0, 'sentence', '0% , sentence 0 of 0'],
    [1, 3, 'sentence', '33% , sentence 1 of 3'],
    [2, 3, 'page group', '67% , page group 2 of 3'],
    [3, 3, 'sentence', '100% , sentence 3 of 3'],
  ])('progress %s of %s', (done, total, unit, text) => expect(progressText(done, total, unit)).toBe(text));

  it.each([
    ['/lib/a/note.md', false, ['/lib', '/lib/a'], '/lib/a/Vellumly/Studio/Audio Overview'],
    ['/lib/a', true, ['/lib'], '/lib/Vellumly/Studio/Audio Overview'],
    ['/lib', true, ['/lib'], '/lib/Vellumly/Studio/Audio Overview'],
    ['/other/note.md', false, ['/lib'], '/other'],
    ['/other/folder', true, ['/lib'], '/other/folder'],
    ['/library2/n.md', false, ['/lib'], '/library2'],
  ])('the companion note of %s goes to the deepest library folder holding it', (source, isFolder, library, folder) => {
    expect(companionFolder(source, isFolder, library)).toBe(folder);
  });

  it('numbers taken names before the extension', () => {
    expect([1, 2, 3].map((n) => numberedName('Audio Overview - X', n))).toEqual([
      'Audio Overview - X.md',
      'Audio Overview - X (2).md',
      'Audio Overview - X (3).md',
    ]);
  });
});
