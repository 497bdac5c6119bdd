import { describe, expect, it } from 'vitest';
import { assetUrl } from '../../base/bridge';
import { codeViewHtml, languageForPath, prettyJson } from './codeView';
import { localImagePath, resolveLocalImages } from './localImages';
import { PreviewRuns, WORKER_THRESHOLD } from './previewRuns';
import { isMarkdownPath, zoomBy } from './view';
import { findHeadingForAnchor } from '../../base/markdown/scrolling';

describe('the code file view', () => {
  it.each<[string | null, string | null]>([
    ['/p/app.tsx', 'typescript'],
    ['/p/App.svelte', 'xml'],
    ['/p/conf.TOML', 'ini'],
    ['/p/.gitignore', 'bash'],
    ['/p/Dockerfile', 'dockerfile'],
    ['/p/Makefile', 'makefile'],
    ['/p/data.tsv', 'plaintext'],
    ['/p/x.unknown', null],
    [null, null],
  ])('%j is shown as %j', (path, lang) => {
    expect(languageForPath(path)).toBe(lang);
  });

  it('pretty-prints JSON and leaves invalid JSON as it is', () => {
    expect(prettyJson('{"a":[1,2]}')).toBe('{\n  "a": [\n    1,\n    2\n  ]\n}');
    expect(prettyJson('{"a":')).toBe('{"a":');
  });

  it('escapes text it cannot highlight and marks what it did highlight', () => {
    expect(codeViewHtml('<b>&</b>', 'dockerfile', () => null)).toBe('<pre class="code-view"><code>&lt;b&gt;&amp;&lt;/b&gt;</code></pre>');
    expect(codeViewHtml('x', 'python', () => '<span>x</span>')).toBe(
      '<pre class="code-view"><code class="hljs language-python"><span>x</span></code></pre>',
    );
    expect(codeViewHtml('x<', 'python', () => {
      throw new Error('grammar broke');
    })).toBe('<pre class="code-view"><code>x&lt;</code></pre>');
  });
});

describe('local images', () => {
  it.each<[string, string | null, string | null]>([
    ['pic.png', '/home/u/n/Note.md', '/home/u/n/pic.png'],
    ['Note.assets/my%20pic.png', '/home/u/n/Note.md', '/home/u/n/Note.assets/my pic.png'],
    ['/abs/pic.png', null, '/abs/pic.png'],
    ['C:\\pics\\a.png', null, 'C:\\pics\\a.png'],
    ['a.png', 'C:\\n\\Note.md', 'C:\\n\\a.png'],
    ['HTTPS://x/a.png', '/n/a.md', null],
    ['data:image/png;base64,AA', '/n/a.md', null],
    ['asset://x', '/n/a.md', null],
    ['a.png', null, null],
    ['%E0%A4%A.png', '/n/a.md', '/n/%E0%A4%A.png'],
    // The asset door refuses ".." and ".": they are settled here.
    ['../attachments/x.png', '/lib/notes/Note.md', '/lib/attachments/x.png'],
    ['./../../a/./b.png', '/lib/notes/deep/Note.md', '/lib/a/b.png'],
    ['../../../../x.png', '/lib/Note.md', '/x.png'],
    ['/lib/notes/../pics/x.png', null, '/lib/pics/x.png'],
    ['..\\pics\\a.png', 'C:\\n\\sub\\Note.md', 'C:\\n\\pics\\a.png'],
  ])('%j in %j reads %j', (src, note, path) => {
    expect(localImagePath(src, note)).toBe(path);
  });

  it('points each local image at its asset URL once', () => {
    const root = document.createElement('div');
    root.innerHTML = '<img src="a.png"><img src="https://x/b.png"><img src="">';
    resolveLocalImages(root, '/n/Note.md');
    resolveLocalImages(root, '/n/Note.md');
    const [local, remote, empty] = Array.from(root.querySelectorAll('img'));
    expect(local?.getAttribute('src')).toBe(assetUrl('/n/a.png'));
    expect(local?.getAttribute('data-local-resolved')).toBe('1');
    expect(remote?.getAttribute('src')).toBe('https://x/b.png');
    expect(empty?.hasAttribute('data-local-resolved')).toBe(false);
  });
});

function deferred() {
  let resolve!: (html: string) => void;
  const promise = new Promise<string>((r) => (resolve = r));
  return { promise, resolve };
}

describe('preview runs', () => {
  const long = (c: string) => c.repeat(WORKER_THRESHOLD);

  it('never shows an older answer after a newer one, whatever order the worker answers in', async () => {
    const pending = new Map<string, ReturnType<typeof deferred>>();
    const runs = new PreviewRuns({
      sync: (b) => `sync:${b.length}`,
      async: (b) => {
        const d = deferred();
        pending.set(b, d);
        return d.promise;
      },
      cached: () => false,
    });
    const shown: string[] = [];
    expect(runs.start(long('a'), (html) => shown.push(html))).toBe(true);
    expect(runs.start(long('b'), (html) => shown.push(html))).toBe(true);
    pending.get(long('b'))?.resolve('newer');
    await Promise.resolve();
    pending.get(long('a'))?.resolve('older');
    await new Promise((r) => setTimeout(r, 0));
    expect(shown).toEqual(['newer']);
  });

  it('renders short and cached bodies at once, and a quick edit drops a slow answer', async () => {
    const slow = deferred();
    const runs = new PreviewRuns({ sync: () => 'now', async: () => slow.promise, cached: (b) => b === 'cached'.repeat(20_000) });
    const shown: string[] = [];
    expect(runs.start('x'.repeat(WORKER_THRESHOLD - 1), (h) => shown.push(h))).toBe(false);
    expect(runs.start('cached'.repeat(20_000), (h) => shown.push(h))).toBe(false);
    expect(runs.start(long('z'), (h) => shown.push(h))).toBe(true);
    expect(runs.start('short edit', (h) => shown.push(h))).toBe(false);
    slow.resolve('stale');
    await new Promise((r) => setTimeout(r, 0));
    expect(shown).toEqual(['now', 'now', 'now']);
  });
});

describe('view rules', () => {
  it.each([
    [1, 0.2, 1.2],
    [2.9, 0.2, 3],
    [0.5, -0.2, 0.4],
    [0.4, -0.2, 0.4],
  ])('zoom %d by %d is %d', (zoom, delta, next) => {
    expect(zoomBy(zoom, delta)).toBe(next);
  });

  it.each<[string | null, boolean]>([[null, true], ['/a/b.MD', true], ['/a/b.markdown', true], ['/a/b.txt', false], ['/a/b.json', false]])(
    '%j is a note: %j',
    (path, md) => {
      expect(isMarkdownPath(path)).toBe(md);
    },
  );

  it('finds a heading by its text without case, else by its slug', () => {
    const root = document.createElement('div');
    root.innerHTML = '<h2 id="first-steps">First Steps</h2><h3 id="q-a">Q &amp; A</h3>';
    expect(findHeadingForAnchor(root, ' first steps ')?.id).toBe('first-steps');
    expect(findHeadingForAnchor(root, 'q-a')?.id).toBe('q-a');
    expect(findHeadingForAnchor(root, 'missing')).toBeNull();
  });
});
