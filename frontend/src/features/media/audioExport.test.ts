import { describe, expect, it } from 'vitest';
import { companionFolder, numberedName } from './audioExport';

describe('audio export', () => {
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
