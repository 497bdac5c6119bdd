import { describe, expect, it } from 'vitest';
import {
  fileExtension,
  fileKinds,
  fileName,
  folderPrefix,
  isCanvasPath,
  isConvertibleOnly,
  isInside,
  isNoteFile,
  joinPath,
  lastSegment,
  noteTitle,
  parentPath,
  rewritePath,
  trimTrailingSeparators,
} from '.';

describe('file kinds', () => {
  it.each([
    ['/w/a.MD', 'md', ['markdown', 'note', 'text', 'studio']],
    ['/w/a.markdown', 'markdown', ['markdown', 'note', 'text', 'studio']],
    ['/w/a.mdx', 'mdx', ['markdown', 'text']],
    ['/w/report.json', 'json', ['text', 'convertible']],
    ['/w/report.csv', 'csv', ['convertible', 'previewable']],
    ['/w/slides.pptx', 'pptx', ['convertible', 'office', 'studio']],
    ['/w/scan.pdf', 'pdf', ['convertible', 'office', 'previewable', 'studio']],
    ['/w/photo.JPeG', 'jpeg', ['previewable', 'image']],
    ['/w/board.canvas', 'canvas', ['canvas']],
    ['C:\\notes\\run.log', 'log', ['text']],
    ['/w/.gitignore', '', []], // a leading dot is no extension
    ['/w/Makefile', '', []],
    ['/w/my.dir/README', '', []],
    ['/w/archive.tar.gz', 'gz', []],
  ])('%s has the extension "%s" and the kinds %j', (path, ext, kinds) => {
    expect(fileExtension(path)).toBe(ext);
    expect(fileKinds(path)).toEqual(kinds);
  });

  it('sends only documents that are not text to the import', () => {
    expect(['a.json', 'a.xml', 'a.csv', 'a.html', 'a.docx', 'a.md'].map(isConvertibleOnly)).toEqual([false, false, true, true, true, false]);
    expect(isCanvasPath('/w/Map.CANVAS')).toBe(true);
  });

  it.each([
    ['/w/Plan.md', true, 'Plan'],
    ['/w/Plan.Markdown', true, 'Plan'],
    ['/w/Plan.mdx', false, 'Plan.mdx'],
    ['/w/Plan.md.txt', false, 'Plan.md.txt'],
    ['C:\\w\\Idea.md', true, 'Idea'],
  ])('%s is a note: %s, titled "%s"', (path, note, title) => {
    expect(isNoteFile(path)).toBe(note);
    expect(noteTitle(path)).toBe(title);
  });
});

describe('paths', () => {
  it.each([
    // path, fileName, lastSegment, parentPath
    ['/w/a/b.md', 'b.md', 'b.md', '/w/a'],
    ['/w/a/', '', 'a', '/w/a'],
    ['/top', 'top', 'top', '/'],
    ['C:\\w\\n.md', 'n.md', 'n.md', 'C:\\w'],
    ['plain', 'plain', 'plain', ''],
  ])('%s splits into "%s" / "%s" under "%s"', (path, name, segment, parent) => {
    expect(fileName(path)).toBe(name);
    expect(lastSegment(path)).toBe(segment);
    expect(parentPath(path)).toBe(parent);
  });

  it('joins and owns with the folder\'s own separator', () => {
    expect(joinPath('/w', 'a.md')).toBe('/w/a.md');
    expect(joinPath('/w/', 'a.md')).toBe('/w/a.md');
    expect(joinPath('C:\\w', 'a.md')).toBe('C:\\w\\a.md');
    expect(folderPrefix('/Notes')).toBe('/Notes/');
    expect(trimTrailingSeparators('/w//')).toBe('/w');
  });

  it.each([
    ['/Notes/a.md', '/Notes', true],
    ['/Notes', '/Notes', true],
    ['/Notes2/a.md', '/Notes', false],
    ['/Notes/a.md', '/Notes/', true],
    ['/a', '', false],
  ])('%s inside %s: %s', (path, folder, inside) => {
    expect(isInside(path, folder)).toBe(inside);
  });

  it.each([
    ['/w/a.md', '/w/a.md', '/w/b.md', '/w/b.md'],
    ['/w/dir/x.md', '/w/dir', '/w/moved', '/w/moved/x.md'],
    ['/w/dir2/x.md', '/w/dir', '/w/moved', '/w/dir2/x.md'],
    ['/w/other.md', '/w/a.md', '/w/b.md', '/w/other.md'],
  ])('%s after renaming %s to %s is %s', (path, from, to, expected) => {
    expect(rewritePath(path, from, to)).toBe(expected);
  });
});

describe('the model layer', () => {
  it('builds on nothing else of the page, so every folder may import it', () => {
    const sources = import.meta.glob(['./*.ts', '!./*.test.ts'], { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
    expect(Object.keys(sources).length).toBeGreaterThan(3);
    const outside = Object.entries(sources).flatMap(([file, text]) =>
      [...text.matchAll(/^\s*(?:import|export)[^'"]*from\s*'([^']+)'/gm)].map((m) => m[1] as string).filter((from) => !from.startsWith('./')).map((from) => `${file} -> ${from}`),
    );
    expect(outside).toEqual([]);
  });
});
