import { describe, expect, it } from 'vitest';
import { refersToLocalResources } from './htmlPreview';
import { droppedPath, importSummary, imageMime, planDrop, previewKind, proposedNotePath, shortenName, wordCount } from './importText';

describe('chooser titles', () => {
  it.each([
    ['short.pdf', 'short.pdf'],
    ['a'.repeat(40) + '.pdf', `${'a'.repeat(20)}...${'a'.repeat(13)}.pdf`],
    ['Quarterly report for the board of directors 2026 final.docx', 'Quarterly report for...s 2026 final.docx'],
    ['x'.repeat(50), 'xxxxxxxxxxxxxxxxxxxxxxx...xxxxxxxxxxxxxx'],
    ['n.' + 'e'.repeat(45), 'n....' + 'e'.repeat(45)],
    ['.' + 'h'.repeat(45), '.' + 'h'.repeat(22) + '...' + 'h'.repeat(14)],
  ])('%s', (name, short) => {
    expect(shortenName(name)).toBe(short);
  });
  it('keeps to 40 characters when the extension is short', () => {
    expect(shortenName('Quarterly report for the board of directors 2026 final.docx')).toHaveLength(40);
  });
});

describe('dropped paths', () => {
  it.each([
    ['file:///C:/Users/Ann/My%20Report.pdf', 'C:/Users/Ann/My Report.pdf'],
    ['file:///home/ann/notes%20and%20more.docx', '/home/ann/notes and more.docx'],
    ['file://localhost/tmp/a.pdf', '/tmp/a.pdf'],
    ['/plain/path.pdf', '/plain/path.pdf'],
  ])('%s', (url, path) => expect(droppedPath(url)).toBe(path));

  it.each([
    [['/a.pdf', '/b.pdf', '/c.pdf'], { kind: 'import', path: '/a.pdf', skipped: true }],
    [['/a.md', '/b.docx'], { kind: 'import', path: '/b.docx', skipped: true }],
    [['/a.docx'], { kind: 'import', path: '/a.docx', skipped: false }],
    [['/data.json'], { kind: 'other', path: '/data.json' }],
    [['/folder'], { kind: 'other', path: '/folder' }],
    [['/a.md', '/b.txt'], { kind: 'none' }],
  ])('%j', (paths, plan) => expect(planDrop(paths)).toEqual(plan));
});

describe('names and kinds', () => {
  it.each([
    ['/d/a.PDF', 'pdf', 'application/octet-stream'],
    ['/d/a.xls', 'sheet', 'application/octet-stream'],
    ['/d/a.htm', 'html', 'application/octet-stream'],
    ['/d/a.jpeg', 'image', 'image/jpeg'],
    ['/d/a.svg', 'image', 'image/svg+xml'],
    ['/d/a.pptx', null, 'application/octet-stream'],
  ])('%s', (path, kind, mime) => {
    expect(previewKind(path)).toBe(kind);
    expect(imageMime(path)).toBe(mime);
  });
  it('proposes the note beside the source', () => {
    expect(proposedNotePath('/d/My.Report.docx')).toBe('/d/My.Report.md');
  });
  it.each([
    ['', 0],
    ['  one  two\nthree\t', 3],
  ])('%j has %s words', (text, n) => expect(wordCount(text)).toBe(n));
});

describe('the import summary', () => {
  const base = { sourceName: 'Trip.docx', markdown: '# Trip\n\nWe walked', notePath: '/lib/Trip.md', library: '/lib' };
  it.each([
    ['no images', { ...base, finalized: null }, 'Imported Trip.docx as Markdown (4 words).'],
    ['all images', { ...base, finalized: { assets_folder: 'Trip.assets', moved: 2, planned: 2 } }, 'Imported Trip.docx as Markdown (4 words). Images were saved in the "Trip.assets" folder next to your note.'],
    ['some images', { ...base, finalized: { assets_folder: 'Trip.assets', moved: 1, planned: 3 } }, 'Imported Trip.docx as Markdown (4 words). Only 1 of 3 images could be saved in the "Trip.assets" folder next to your note.'],
    ['outside the library', { ...base, notePath: '/else/Trip.md', finalized: null }, 'Imported Trip.docx as Markdown (4 words). It was saved outside your Library, so it will not appear in the sidebar.'],
  ])('%s', (_n, input, text) => expect(importSummary(input)).toBe(text));
});

describe('local references in HTML', () => {
  it.each([
    ['<img src="pic.png">', true],
    ['<img src="data:image/png;base64,AAA">', false],
    ['<img src="https://x/y.png">', false],
    ['<img src="//cdn/y.png">', false],
    ['<img src="#frag">', false],
    ['<img src="">', false],
    ['<link rel="stylesheet" href="style.css">', true],
    ['<link rel="icon" href="fav.ico">', false],
    ['<audio src="../a.mp3"></audio>', true],
    ['<a href="page.html">x</a>', false],
  ])('%s', (html, local) => expect(refersToLocalResources(html)).toBe(local));
});
