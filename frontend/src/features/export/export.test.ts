import { describe, expect, it } from 'vitest';
import { assetUrl } from '../../base/bridge';
import { exportHtmlDocument, exportImageUrl, imageDataUrl } from './document';
import { exportBaseName, joinExportPath } from './exportHtml';
import { EXPORT_STYLESHEET } from './stylesheet';

describe('the stand-alone HTML document', () => {
  it('wraps the body with charset, viewport, escaped title and the stylesheet', () => {
    const doc = exportHtmlDocument('<p>Hi</p>', 'A <b> & "c"', 'p{color:red}');
    expect(doc).toBe(
      '<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n' +
        '<meta name="viewport" content="width=device-width, initial-scale=1">\n' +
        '<title>A &lt;b&gt; &amp; &quot;c&quot;</title>\n<style>\np{color:red}\n</style>\n</head>\n<body>\n' +
        '<main class="markdown-body">\n<p>Hi</p>\n</main>\n</body>\n</html>\n',
    );
  });

  it('uses no CSS variables but the highlight tints, which it defines itself', () => {
    const used = new Set(Array.from(EXPORT_STYLESHEET.matchAll(/var\((--[\w-]+)\)/g), (m) => m[1]));
    expect([...used].sort()).toEqual(['--hl-amber', '--hl-blue', '--hl-green', '--hl-red', '--hl-yellow']);
    for (const name of used) expect(EXPORT_STYLESHEET).toMatch(new RegExp(`${name}: rgba\\(`));
    expect(EXPORT_STYLESHEET).not.toMatch(/url\(|@import/);
  });
});

describe('export names and places', () => {
  it.each<[string | null, string]>([
    [null, 'Untitled'],
    ['/n/Plan.md', 'Plan'],
    ['/n/Plan.MARKDOWN', 'Plan'],
    ['/n/log.TXT', 'log'],
    ['/n/.md', 'note'],
    ['/n/data.json', 'data.json'],
  ])('the base name of %j is %j', (path, base) => {
    expect(exportBaseName(path)).toBe(base);
  });

  it.each([
    ['/home/u/Notes', '/home/u/Notes/a.html'],
    ['/home/u/Notes/', '/home/u/Notes/a.html'],
    ['C:\\Notes\\', 'C:\\Notes\\a.html'],
    ['', 'a.html'],
  ])('joins %j', (folder, joined) => {
    expect(joinExportPath(folder, 'a.html')).toBe(joined);
  });
});

describe('inlining images', () => {
  it.each<[string, string | null, string | null]>([
    ['', '/n/a.md', null],
    ['data:image/png;base64,AA', '/n/a.md', null],
    ['blob:x', '/n/a.md', null],
    ['https://example.com/a.png', null, 'https://example.com/a.png'],
    ['pics/a%20b.png', '/n/a.md', assetUrl('/n/pics/a b.png')],
    ['/abs/p.png', '/n/a.md', assetUrl('/abs/p.png')],
    ['pics/a.png', null, null],
  ])('%j in %j is fetched from %j', (src, note, url) => {
    expect(exportImageUrl(src, note)).toBe(url);
  });

  const respond = (body: string, type: string, ok = true) =>
    (async () => new Response(body, { status: ok ? 200 : 404, headers: { 'content-type': type } })) as unknown as typeof fetch;

  it('inlines files whose type is an image', async () => {
    expect(await imageDataUrl('/asset/x', respond('PNG', 'image/png'))).toBe('data:image/png;base64,UE5H');
  });

  it.each([
    ['a note', 'text/markdown'],
    ['a page', 'text/html'],
    ['an unknown file', 'application/octet-stream'],
  ])('never inlines %s named as an image', async (_, type) => {
    expect(await imageDataUrl('/asset/x', respond('secret', type))).toBeNull();
  });

  it('leaves an image that cannot be fetched as it was', async () => {
    expect(await imageDataUrl('/asset/x', respond('', 'image/png', false))).toBeNull();
  });
});
