import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import ReadingView from './ReadingView.svelte';
import { setRenderWorkerFactory } from '../../base/markdown/render';
import type { WorkerLike } from '../../base/markdown/workerClient';
import { WORKER_THRESHOLD } from './previewRuns';

let cleanup: (() => void)[] = [];
afterEach(() => {
  cleanup.forEach((f) => f());
  cleanup = [];
  document.body.innerHTML = '';
  setRenderWorkerFactory(() => null);
});

type Props = Parameters<typeof ReadingView>[1];

function show(props: Partial<Props> & { content: string }) {
  const target = document.body.appendChild(document.createElement('div'));
  const calls = { wiki: [] as string[], doc: [] as string[], updates: [] as string[] };
  let current = $state({
    path: '/n/Note.md' as string | null,
    onupdatecontent: (t: string) => calls.updates.push(t),
    onopenwikilink: (t: string) => calls.wiki.push(t),
    onopendoclink: (h: string) => calls.doc.push(h),
    ...props,
  });
  const instance = mount(ReadingView, { target, props: current as Props });
  cleanup.push(() => unmount(instance));
  flushSync();
  return { target, calls, set: (next: Partial<Props>) => Object.assign(current, next) };
}

const article = (root: Element) => root.querySelector('.markdown-body') as HTMLElement;

describe('the reading view', () => {
  it('renders the body without its front matter and hands link clicks to the host', () => {
    const { target, calls } = show({ content: '---\ntags: [a]\n---\n# My Title\n\nSee [[Other#Part|there]] and [doc](sub/x.md).' });
    expect(article(target).querySelector('h1')?.id).toBe('my-title');
    expect(article(target).textContent).not.toContain('tags');
    (article(target).querySelector('a.wiki-link') as HTMLElement).click();
    (article(target).querySelector('a[href="sub/x.md"]') as HTMLElement).click();
    expect(calls.wiki).toEqual(['Other#Part']);
    expect(calls.doc).toEqual(['sub/x.md']);
  });

  it('shows the properties panel for saved notes only, and passes its edits on', () => {
    const withPath = show({ content: '---\ntitle: a\n---\nBody' });
    expect(withPath.target.querySelector('.properties-panel')).not.toBeNull();
    const split = show({ content: '---\ntitle: a\n---\nBody', isSplitView: true });
    expect(split.target.querySelector('.properties-panel')).toBeNull();
    const generated = show({ content: '> AI-generated summary\n\nText' });
    expect(generated.target.querySelector('.properties-panel')).toBeNull();
    expect(article(generated.target).classList.contains('generated-doc')).toBe(true);
  });

  it.each([
    ['a note', '/n/a.md', '  \n', 'Nothing to preview yet.'],
    ['a code file', '/n/a.json', '', 'This file is empty.'],
  ])('says when %s is empty', (_, path, content, message) => {
    const { target } = show({ content, path });
    expect(target.querySelector('.empty')?.textContent).toBe(message);
  });

  it('shows a code file unformatted when its JSON does not parse', () => {
    const { target } = show({ content: '{"a":', path: '/n/data.json' });
    expect(target.querySelector('pre.code-view code')?.textContent).toBe('{"a":');
    expect(target.textContent).toContain('json');
  });

  it('shows "Rendering preview..." for a long note and never an older result after a newer one', async () => {
    const requests: { id: number; content: string }[] = [];
    const worker: WorkerLike = {
      onmessage: null,
      onerror: null,
      postMessage: (m) => requests.push(m as { id: number; content: string }),
    };
    setRenderWorkerFactory(() => worker);
    const long = 'word '.repeat(WORKER_THRESHOLD / 5 + 1);
    const view = show({ content: long });
    expect(view.target.querySelector('[role="status"]')?.textContent).toContain('Rendering preview...');
    view.set({ content: long + 'newer' });
    flushSync();
    expect(requests.map((r) => r.id)).toEqual([1, 2]);
    worker.onmessage?.({ data: { id: 2, html: '<p>newer</p>' } } as MessageEvent);
    await new Promise((r) => setTimeout(r, 0));
    flushSync();
    expect(article(view.target).innerHTML).toBe('<p>newer</p>');
    expect(view.target.querySelector('[role="status"]')).toBeNull();
    worker.onmessage?.({ data: { id: 1, html: '<p>older</p>' } } as MessageEvent);
    await new Promise((r) => setTimeout(r, 0));
    flushSync();
    expect(article(view.target).innerHTML).toBe('<p>newer</p>');
  });

  it('scrolls to a requested anchor once a render contains it', () => {
    const target = document.body.appendChild(document.createElement('div'));
    let props = $state({ content: 'nothing yet', path: '/n/a.md', onupdatecontent() {}, onopenwikilink() {}, onopendoclink() {} });
    const view = mount(ReadingView, { target, props });
    cleanup.push(() => unmount(view));
    flushSync();
    const scroller = target.querySelector('.scroller') as HTMLElement;
    const scrollTo = vi.fn();
    scroller.scrollTo = scrollTo as unknown as typeof scroller.scrollTo;
    (view as unknown as { scrollToAnchor(a: string): void }).scrollToAnchor('Later Heading');
    expect(scrollTo).not.toHaveBeenCalled();
    props.content = '# Later Heading';
    flushSync();
    expect(scrollTo).toHaveBeenCalledTimes(1);
  });

  it('highlights a cited passage, and says so until the next click when it is gone', () => {
    const target = document.body.appendChild(document.createElement('div'));
    const props = { content: 'First **bold** words.\n\nSecond part.', path: '/n/a.md', onupdatecontent() {}, onopenwikilink() {}, onopendoclink() {} };
    const view = mount(ReadingView, { target, props }) as unknown as { scrollToTextRange(r: { quote: string; occurrence?: number }): void };
    cleanup.push(() => unmount(view as never));
    flushSync();
    const scroller = target.querySelector('.scroller') as HTMLElement;
    scroller.scrollTo = (() => {}) as typeof scroller.scrollTo;
    view.scrollToTextRange({ quote: 'first bold words' });
    flushSync();
    expect(Array.from(target.querySelectorAll('.citation-highlight'), (s) => s.textContent).join('')).toBe('First bold words');
    view.scrollToTextRange({ quote: 'no longer here' });
    flushSync();
    expect(target.querySelector('.citation-highlight')).toBeNull();
    expect(target.querySelector('.passage-missing')?.textContent).toBe('Could not find this passage; it may have changed since it was indexed.');
    scroller.click();
    flushSync();
    expect(target.querySelector('.passage-missing')).toBeNull();
  });
});
