import { beforeEach, describe, expect, it, vi } from 'vitest';

const calls: unknown[][] = [];
let fail = false;
let door = 'native';
vi.mock('../bridge', () => ({
  currentDoor: () => door,
  invoke: (...args: unknown[]) => {
    calls.push(args);
    return fail ? Promise.reject(new Error('no browser')) : Promise.resolve(null);
  },
}));

const { classifyLink, handleLinkClick, resolveDocLink } = await import('./linkClicks');

function link(html: string): HTMLAnchorElement {
  const div = document.createElement('div');
  div.innerHTML = html;
  return div.querySelector('a') as HTMLAnchorElement;
}

describe('what a link click means', () => {
  it.each([
    ['<a class="wiki-link" href="#" data-target="Note">x</a>', { kind: 'wiki', target: 'Note' }],
    ['<a class="wiki-link" href="#" data-target="Note" data-anchor="Part 2">x</a>', { kind: 'wiki', target: 'Note#Part 2' }],
    ['<a class="wiki-link" href="#" data-target="" data-anchor="Top">x</a>', { kind: 'wiki-anchor', anchor: 'Top' }],
    ['<a class="wiki-link" href="#" data-target="">x</a>', { kind: 'drop' }],
    ['<a href="#intro">x</a>', { kind: 'anchor', anchor: 'intro' }],
    ['<a href="#">x</a>', { kind: 'drop' }],
    ['<a href="https://example.com/a">x</a>', { kind: 'external', url: 'https://example.com/a' }],
    ['<a href="HTTP://example.com">x</a>', { kind: 'external', url: 'HTTP://example.com' }],
    ['<a href="mailto:x@example.com">x</a>', { kind: 'drop' }],
    ['<a href="file:///etc/passwd">x</a>', { kind: 'drop' }],
    ['<a href="vbscript:x">x</a>', { kind: 'drop' }],
    ['<a href="other.md">x</a>', { kind: 'document', href: 'other.md' }],
    ['<a href="../a/b.md#x">x</a>', { kind: 'document', href: '../a/b.md#x' }],
    ['<a>x</a>', { kind: 'none' }],
  ])('%s', (html, action) => {
    expect(classifyLink(link(html))).toEqual(action);
  });
});

describe('handling clicks', () => {
  beforeEach(() => {
    calls.length = 0;
    fail = false;
  });

  function click(html: string, handlers = {}) {
    const root = document.createElement('div');
    root.innerHTML = html;
    const inner = root.querySelector('a')?.firstElementChild ?? root.querySelector('a') ?? root;
    const event = new MouseEvent('click', { bubbles: true, cancelable: true });
    Object.defineProperty(event, 'target', { value: inner });
    const handled = handleLinkClick(event, root, handlers);
    return { handled, prevented: event.defaultPrevented };
  }

  it('opens web links outside the window with the url argument, and ignores a failure', async () => {
    door = 'native';
    fail = true;
    expect(click('<a href="https://example.com"><b>x</b></a>')).toEqual({ handled: true, prevented: true });
    expect(calls).toEqual([['open_external', { url: 'https://example.com' }]]);
    await new Promise((r) => setTimeout(r, 0));
  });

  it('in a browser, opens web links in a new tab that cannot reach back to the page', () => {
    door = 'browser';
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    try {
      expect(click('<a href="https://example.com/x">x</a>')).toEqual({ handled: true, prevented: true });
      expect(open).toHaveBeenCalledWith('https://example.com/x', '_blank', 'noopener,noreferrer');
      expect(calls).toEqual([]);
    } finally {
      open.mockRestore();
      door = 'native';
    }
  });

  it('hands wikilinks and document links to the host and never navigates', () => {
    const onWikiLink = vi.fn();
    const onDocLink = vi.fn();
    expect(click('<a class="wiki-link" href="#" data-target="N" data-anchor="H">N</a>', { onWikiLink, onDocLink }).prevented).toBe(true);
    expect(click('<a href="sub/other.md">o</a>', { onWikiLink, onDocLink }).prevented).toBe(true);
    expect(onWikiLink).toHaveBeenCalledWith('N#H');
    expect(onDocLink).toHaveBeenCalledWith('sub/other.md');
  });

  it('drops other schemes without a call', () => {
    expect(click('<a href="mailto:x">x</a>').prevented).toBe(true);
    expect(calls).toEqual([]);
  });

  it('leaves clicks outside links alone', () => {
    expect(click('<p>text</p>')).toEqual({ handled: false, prevented: false });
  });
});

describe('resolving document links', () => {
  it.each([
    ['other.md', '/n/notes/a.md', '/n/notes/other.md'],
    ['../a/b.md#x', '/n/notes/a.md', '/n/a/b.md'],
    ['./sub/c%20d.md?v=1', '/n/notes/a.md', '/n/notes/sub/c d.md'],
    ['/abs/x.md', '/n/notes/a.md', '/abs/x.md'],
    ['C:\\x\\y.md', 'C:\\n\\a.md', 'C:\\x\\y.md'],
    ['y.md', 'C:\\n\\a.md', 'C:\\n\\y.md'],
    ['../../../../x.md', '/n/a.md', '/x.md'],
    ['/abs/../x.md', '/n/a.md', '/x.md'],
    ['%E0%A4%A.md', '/lib/note.md', '/lib/%E0%A4%A.md'],
    ['#only-anchor', '/lib/note.md', null],
    ['  ', '/lib/note.md', null],
  ])('%j from %j is %j', (href, note, path) => {
    expect(resolveDocLink(href, note)).toBe(path);
  });
});
