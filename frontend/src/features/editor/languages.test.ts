import { describe, expect, it } from 'vitest';
import { fileExtension, languageFor, loadLanguage } from './languages';

describe('choosing a language from the file name', () => {
  it.each([
    [null, 'markdown'],
    ['/n/Plan.md', 'markdown'],
    ['/n/Plan.MARKDOWN', 'markdown'],
    ['/n/page.mdx', 'markdown'],
    ['/c/app.tsx', 'TSX'],
    ['/c/app.ts', 'TypeScript'],
    ['/c/app.mjs', 'JavaScript'],
    ['/c/x.yml', 'YAML'],
    ['/c/App.svelte', 'XML'],
    ['/c/a.toml', 'TOML'],
    ['/c/setup.ini', 'Properties files'],
    ['/c/main.h', 'C'],
    ['/c/Prog.cs', 'C#'],
    ['/c/x.fish', 'Shell'],
    ['/c/style.scss', 'CSS'],
    ['/c/build.dockerfile', 'Dockerfile'],
    ['/c/notes.txt', null],
    ['/c/.env', null],
    ['/c/Makefile', null],
  ])('%s -> %s', (path, expected) => {
    expect(languageFor(path)).toBe(expected);
  });

  it.each([
    ['/a/b.tar.GZ', 'gz'],
    ['/a.dir/file', null],
    ['/a/.hidden', null],
    ['C:\\a\\b.Json', 'json'],
  ])('extension of %s', (path, expected) => {
    expect(fileExtension(path)).toBe(expected);
  });

  it('loads a language on demand and gives plain text for unknown names', async () => {
    const json = await loadLanguage('JSON');
    expect(json).toBeTruthy();
    expect(await loadLanguage(null)).toEqual([]);
    expect(await loadLanguage('No Such Language')).toEqual([]);
  });
});
