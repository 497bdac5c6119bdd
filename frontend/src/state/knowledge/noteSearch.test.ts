import { describe, expect, it } from 'vitest';
import { acrossFolders, searchFolders } from './noteSearch';

describe('search over the library', () => {
  it('reads the primary folder first, then the others in library order', () => {
    expect(searchFolders('/h/notes', ['/h/Vellumly', '/h/notes', '/h/work'])).toEqual(['/h/notes', '/h/Vellumly', '/h/work']);
    expect(searchFolders(null, ['/a'])).toEqual(['/a']);
  });

  it('joins every folder’s answer in folder order, and a folder that fails counts as empty', async () => {
    const answers: Record<string, string[] | Error> = { '/a': ['a1', 'a2'], '/b': new Error('gone'), '/c': ['c1'] };
    const run = async (f: string) => {
      const a = answers[f]!;
      if (a instanceof Error) throw a;
      return a;
    };
    expect(await acrossFolders(['/a', '/b', '/c'], run)).toEqual(['a1', 'a2', 'c1']);
    await expect(acrossFolders(['/b'], run)).rejects.toThrow('gone');
    expect(await acrossFolders([], run)).toEqual([]);
  });
});
