import { afterEach, describe, expect, it, vi } from 'vitest';
import { renderMarkdown, renderMarkdownAsync, renderMarkdownHighlighted, setRenderWorkerFactory } from './render';
import { sanitizeHtml } from './sanitize';
import { createMarked, toHtml } from './markedConfig';
import type { WorkerLike } from './workerClient';

function dom(html: string): HTMLElement {
  const div = document.createElement('div');
  div.innerHTML = html;
  return div;
}

describe('the sanitiser', () => {
  it.each([
    ['a script', '<p>x</p><script>alert(1)</script>', 'script'],
    ['an onerror handler', '<img src="a.png" onerror="alert(1)">', '[onerror]'],
    ['a javascript: link', '<a href="javascript:alert(1)">x</a>', 'a[href^="javascript"]'],
    ['a style element', '<style>body{display:none}</style><p>x</p>', 'style'],
    ['a form', '<form action="https://evil.example"><input name="q"></form>', 'form'],
    ['a formaction button', '<button formaction="https://evil.example">go</button>', '[formaction]'],
    ['an iframe', '<iframe src="https://evil.example"></iframe>', 'iframe'],
  ])('removes %s', (_, html, selector) => {
    expect(dom(sanitizeHtml(html)).querySelector(selector)).toBeNull();
  });

  it('keeps what notes need: data attributes, details, mark, inline styles', () => {
    const kept = dom(
      sanitizeHtml(
        '<details open><summary>s</summary></details><mark data-color="red" style="color: red">m</mark>' +
          '<a class="wiki-link" data-target="N" href="#">N</a>',
      ),
    );
    expect(kept.querySelector('details[open] > summary')).not.toBeNull();
    expect(kept.querySelector('mark[data-color="red"]')?.getAttribute('style')).toContain('red');
    expect(kept.querySelector('a.wiki-link')?.getAttribute('data-target')).toBe('N');
  });

  it.each([
    ['a bare input', 'Type here: <input placeholder="password">'],
    ['a checkbox written as HTML', '<input type="checkbox" checked>'],
    ['a button', 'Press <button>OK</button> now'],
    ['a select with options', '<select><optgroup label="g"><option>a</option></optgroup></select>'],
    ['a text area', '<textarea>hello</textarea>'],
    ['a field set with a data list and output', '<fieldset><datalist id="d"></datalist><output>1</output></fieldset>'],
    ['controls inside a block of HTML', '<div>\n<input value="x"><button>go</button>\n</div>'],
  ])('no form control from a note reaches the page: %s', (_, md) => {
    for (const html of [renderMarkdown(md), sanitizeHtml(md)]) {
      expect(dom(html).querySelector('input, button, select, textarea, option, optgroup, datalist, fieldset, output, form')).toBeNull();
    }
  });

  it('task lists still show their boxes, ticked or not, and disabled', () => {
    const out = dom(renderMarkdown('- [x] done\n- [ ] open\n\n1. [X] loose\n\n   more'));
    const boxes = [...out.querySelectorAll<HTMLInputElement>('li > input[type=checkbox], li > p > input[type=checkbox]')];
    expect(boxes.map((b) => [b.checked, b.disabled])).toEqual([
      [true, true],
      [false, true],
      [true, true],
    ]);
    expect(out.querySelector('[data-task-box]')).toBeNull();
  });

  it('applies to rendered notes: raw HTML in a note cannot bring scripts or styles', () => {
    const html = renderMarkdown('Hi <img src=x onerror="alert(1)"> <style>*{}</style>\n\n<script>x()</script>');
    const out = dom(html);
    expect(out.querySelector('script, style, [onerror]')).toBeNull();
    expect(out.querySelector('img')).not.toBeNull();
  });
});

describe('rendering the dialect', () => {
  it.each([
    {
      name: 'a wikilink with anchor and alias',
      md: 'See [[Note#Heading|Alias]].',
      check: (d: HTMLElement) => {
        const a = d.querySelector('a.wiki-link');
        expect(a?.getAttribute('href')).toBe('#');
        expect(a?.getAttribute('data-target')).toBe('Note');
        expect(a?.getAttribute('data-anchor')).toBe('Heading');
        expect(a?.textContent).toBe('Alias');
      },
    },
    {
      name: 'a same-note anchor wikilink',
      md: '[[#Part two]]',
      check: (d: HTMLElement) => {
        const a = d.querySelector('a.wiki-link');
        expect(a?.getAttribute('data-target')).toBe('');
        expect(a?.getAttribute('data-anchor')).toBe('Part two');
        expect(a?.textContent).toBe('#Part two');
      },
    },
    {
      name: 'a wikilink name that carries markup',
      md: '[[<b>x</b>]]',
      check: (d: HTMLElement) => {
        expect(d.querySelector('b')).toBeNull();
        expect(d.querySelector('a.wiki-link')?.textContent).toBe('<b>x</b>');
      },
    },
    {
      name: 'tags as plain text',
      md: 'A #project/alpha tag',
      check: (d: HTMLElement) => {
        expect(d.querySelector('p')?.innerHTML).toBe('A #project/alpha tag');
      },
    },
    {
      name: 'highlights with inline Markdown inside, shortest match first',
      md: '==**a**==b==',
      check: (d: HTMLElement) => {
        expect(d.querySelector('mark')?.innerHTML).toBe('<strong>a</strong>');
        expect(d.querySelector('p')?.textContent).toBe('ab==');
      },
    },
    {
      name: 'a plain callout',
      md: '> [!WARNING]\n> Mind the **gap**',
      check: (d: HTMLElement) => {
        const box = d.querySelector('div.callout');
        expect(box?.getAttribute('data-callout')).toBe('warning');
        expect(box?.querySelector('.callout-title')?.textContent).toBe('Warning');
        expect(box?.querySelector('.callout-content strong')?.textContent).toBe('gap');
      },
    },
    {
      name: 'a collapsed callout with a title',
      md: '> [!TIP]- Hidden *here*\n> body',
      check: (d: HTMLElement) => {
        const box = d.querySelector('details.callout');
        expect(box?.getAttribute('data-callout')).toBe('tip');
        expect(box?.hasAttribute('open')).toBe(false);
        expect(box?.querySelector('summary.callout-title')?.innerHTML).toBe('Hidden <em>here</em>');
      },
    },
    {
      name: 'an expanded callout of an unknown type',
      md: '> [!unknown]+\n> x',
      check: (d: HTMLElement) => {
        const box = d.querySelector('details.callout[open]');
        expect(box?.getAttribute('data-callout')).toBe('note');
        expect(box?.querySelector('summary')?.textContent).toBe('Unknown');
      },
    },
    {
      name: 'a title glued to the marker, which is an ordinary quote',
      md: '> [!tip]Glued',
      check: (d: HTMLElement) => {
        expect(d.querySelector('.callout')).toBeNull();
        expect(d.querySelector('blockquote')).not.toBeNull();
      },
    },
    {
      name: 'task markers as disabled checkboxes',
      md: '- [ ] open\n- [x] done',
      check: (d: HTMLElement) => {
        const boxes = d.querySelectorAll('input[type=checkbox]');
        expect(boxes).toHaveLength(2);
        expect(Array.from(boxes).every((b) => b.hasAttribute('disabled'))).toBe(true);
        expect((boxes[1] as HTMLInputElement).checked).toBe(true);
      },
    },
    {
      name: 'heading ids',
      md: '# Hello, World!\n## Hello, World!',
      check: (d: HTMLElement) => {
        expect(Array.from(d.querySelectorAll('h1, h2')).map((h) => h.id)).toEqual(['hello-world', 'hello-world']);
      },
    },
    {
      name: 'fences: diagram, embeds, code left for later',
      md: '```mermaid\na-->b\n```\n\n```chart\n{"a":1}\n```\n\n```vellumly-view\nq\n```\n\n```vellumly-tasks\nt\n```\n\n```js\nlet x = 1 < 2;\n```',
      check: (d: HTMLElement) => {
        expect(d.querySelector('div.mermaid')?.textContent).toBe('a-->b');
        expect(d.querySelector('div.vellumly-chart-embed')?.getAttribute('data-body')).toBe(encodeURIComponent('{"a":1}'));
        expect(d.querySelector('div.vellumly-view-embed')?.getAttribute('data-body')).toBe('q');
        expect(d.querySelector('div.vellumly-tasks-embed')).not.toBeNull();
        const code = d.querySelector('pre > code[data-lang="js"]');
        expect(code?.className).toBe('hljs language-js');
        expect(code?.textContent).toBe('let x = 1 < 2;');
      },
    },
    {
      name: 'math as ordinary text',
      md: 'Cost $5$ and $$x$$',
      check: (d: HTMLElement) => expect(d.textContent?.trim()).toBe('Cost $5$ and $$x$$'),
    },
  ])('$name', ({ md, check }) => {
    check(dom(renderMarkdown(md)));
  });

  it('highlights code in place for export and keeps special fences as code blocks', async () => {
    const out = dom(await renderMarkdownHighlighted('```js\nconst a = 1;\n```\n\n```chart\n{}\n```\n\n```mermaid\nx\n```'));
    expect(out.querySelector('code[data-lang="js"] span.hljs-keyword')?.textContent).toBe('const');
    expect(out.querySelector('pre > code[data-lang="chart"]')?.textContent).toBe('{}');
    expect(out.querySelector('.vellumly-chart-embed')).toBeNull();
    expect(out.querySelector('div.mermaid')).not.toBeNull();
  });
});

class FakeWorker implements WorkerLike {
  onmessage: ((e: MessageEvent) => void) | null = null;
  onerror: ((e: Event) => void) | null = null;
  readonly requests: { id: number; content: string }[] = [];
  postMessage(message: unknown): void {
    this.requests.push(message as { id: number; content: string });
  }
  reply(data: unknown): void {
    this.onmessage?.({ data } as MessageEvent);
  }
}

describe('rendering through the worker', () => {
  afterEach(() => setRenderWorkerFactory(() => null));

  it('matches replies to requests by id whatever their order, and sanitises them on the page', async () => {
    const worker = new FakeWorker();
    setRenderWorkerFactory(() => worker);
    const first = renderMarkdownAsync('first');
    const second = renderMarkdownAsync('second');
    expect(worker.requests.map((r) => r.id)).toEqual([1, 2]);
    worker.reply({ id: 99, html: '<p>stray</p>' });
    worker.reply({ id: 2, html: '<p>two</p><script>x</script>' });
    worker.reply({ id: 1, html: '<p>one</p>' });
    expect(await second).toBe('<p>two</p>');
    expect(await first).toBe('<p>one</p>');
  });

  it('renders on the UI thread when the worker reports an error or sends no HTML', async () => {
    const worker = new FakeWorker();
    setRenderWorkerFactory(() => worker);
    const expected = sanitizeHtml(toHtml(createMarked('reading'), '# A [[b]]'));
    const failed = renderMarkdownAsync('# A [[b]]');
    worker.reply({ id: 1, error: 'boom' });
    expect(await failed).toBe(expected);
    const empty = renderMarkdownAsync('# Other');
    worker.reply({ id: 2 });
    expect(await empty).toBe(renderMarkdown('# Other'));
  });

  it('renders on the UI thread when no worker can start', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    setRenderWorkerFactory(() => {
      throw new Error('no workers here');
    });
    expect(await renderMarkdownAsync('*x*')).toBe('<p><em>x</em></p>\n');
    expect(logged).toHaveBeenCalledWith('Renderer worker could not start:', expect.any(Error));
    logged.mockRestore();
  });

  it('answers a repeated body from the cache without asking the worker', async () => {
    const worker = new FakeWorker();
    setRenderWorkerFactory(() => worker);
    const once = renderMarkdownAsync('same');
    worker.reply({ id: 1, html: '<p>same</p>' });
    await once;
    expect(await renderMarkdownAsync('same')).toBe('<p>same</p>');
    expect(worker.requests).toHaveLength(1);
  });
});
