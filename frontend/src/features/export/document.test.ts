import { afterEach, describe, expect, it, vi } from 'vitest';
import { assetUrl } from '../../base/bridge';
import { missingImagesMessage, prepareExportDocument } from './document';
import { EXPORT_STYLESHEET } from './stylesheet';

afterEach(() => {
  vi.unstubAllGlobals();
  document.body.innerHTML = '';
});

describe('preparing a note for export', () => {
  it('inlines images but never other files, draws charts and code, and cleans up after itself', async () => {
    const served: Record<string, [string, string]> = {
      [assetUrl('/n/pic.png')]: ['PNG', 'image/png'],
      [assetUrl('/n/secret.md')]: ['my secret note', 'text/markdown'],
    };
    const fetched: string[] = [];
    vi.stubGlobal('fetch', async (url: string) => {
      fetched.push(url);
      const hit = served[url];
      return hit ? new Response(hit[0], { headers: { 'content-type': hit[1] } }) : new Response('', { status: 404 });
    });
    const text = '---\nsecret: yes\n---\n# Export\n\n![a](pic.png) ![b](secret.md) ![c](missing.png)\n\n```js\nlet x = 1;\n```\n\n```chart\nnot json\n```\n';
    const prepared = await prepareExportDocument(text, '/n/Note.md', EXPORT_STYLESHEET);
    const { body } = prepared;
    expect(document.body.contains(body)).toBe(true);
    expect(body.textContent).not.toContain('secret: yes');
    const [a, b, c] = Array.from(body.querySelectorAll('img'));
    expect(a?.getAttribute('src')).toBe('data:image/png;base64,UE5H');
    expect(b?.getAttribute('src')).toBe('secret.md');
    expect(c?.getAttribute('src')).toBe('missing.png');
    expect(fetched).toHaveLength(3);
    expect(prepared.missingImages.sort()).toEqual(['missing.png', 'secret.md']);
    expect(body.querySelector('code[data-lang="js"] .hljs-keyword')?.textContent).toBe('let');
    expect(body.querySelector('.vellumly-chart-embed .chart-error')?.textContent).toContain('Chart could not be shown.');
    prepared.dispose();
    expect(document.body.contains(body)).toBe(false);
  });
});

describe('images an export leaves out', () => {
  it('reads an image beside the note\'s folder through ".." and lists none as missing', async () => {
    vi.stubGlobal('fetch', async (url: string) =>
      url === assetUrl('/lib/attachments/x.png') ? new Response('PNG', { headers: { 'content-type': 'image/png' } }) : new Response('', { status: 404 }),
    );
    const prepared = await prepareExportDocument('![x](../attachments/x.png)\n', '/lib/notes/Note.md', EXPORT_STYLESHEET);
    expect(prepared.body.querySelector('img')?.getAttribute('src')).toBe('data:image/png;base64,UE5H');
    expect(prepared.missingImages).toEqual([]);
    prepared.dispose();
  });

  it.each<[string[], string | null]>([
    [[], null],
    [['a.png'], 'One image could not be included, because the file is missing, unreadable or not an image:\n\n• a.png'],
    [
      ['1', '2', '3', '4', '5', '6', '7'],
      '7 images could not be included, because the file is missing, unreadable or not an image:\n\n• 1\n• 2\n• 3\n• 4\n• 5\n• and 2 more',
    ],
  ])('%j is reported as %j', (missing, message) => {
    expect(missingImagesMessage(missing)).toBe(message);
  });
});
