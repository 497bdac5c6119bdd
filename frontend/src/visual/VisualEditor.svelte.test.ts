// The component against the host contract: the front matter stays out of the editor, a freshly
// shown note reports its normalised body once, and the host's echo never reloads the document.
import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import VisualEditor from './VisualEditor.svelte';
import { answer, dialogStore, submitError } from '../dialogs/service';

const frames = () => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));

let mounted: Record<string, unknown> | null = null;
afterEach(() => {
  if (mounted) unmount(mounted);
  mounted = null;
  document.body.innerHTML = '';
});

function setup(initial: { docId: string; content: string; hidden?: boolean }) {
  const log = { ready: 0, baselines: [] as string[], changes: [] as string[], links: [] as string[] };
  const props = $state({
    docId: initial.docId,
    path: '/notes/a.md',
    content: initial.content,
    hidden: initial.hidden ?? false,
    onready: () => log.ready++,
    onbaseline: (b: string) => log.baselines.push(b),
    onchange: (b: string) => log.changes.push(b),
    onopenwikilink: (t: string) => log.links.push(t),
  });
  const target = document.body.appendChild(document.createElement('div'));
  mounted = mount(VisualEditor, { target, props });
  return { props, log, target };
}

describe('VisualEditor', () => {
  it('edits the body only and reports its normalised form as the baseline', async () => {
    const { log, target } = setup({ docId: 't1', content: '---\ntitle: A\n---\nline one\nline two\n' });
    await frames();
    flushSync();
    expect(log.ready).toBe(1);
    expect(log.baselines).toEqual(['line one  \nline two']);
    expect(target.querySelector('.ProseMirror')?.textContent).not.toContain('title');
    expect(log.changes).toEqual([]);
  });

  it('the host echo of the baseline changes nothing; text changed from outside is loaded', async () => {
    const { props, log, target } = setup({ docId: 't1', content: '---\nx: 1\n---\nhello\nworld' });
    await frames();
    props.content = `---\nx: 1\n---\n${log.baselines[0]}`;
    flushSync();
    expect(log.changes).toEqual([]);
    props.content = '---\nx: 1\n---\nchanged on disk';
    flushSync();
    expect(target.querySelector('.ProseMirror')?.textContent).toBe('changed on disk');
    expect(log.changes).toEqual([]);
    expect(log.baselines).toHaveLength(1);
  });

  it('a new tab id gets its own baseline', async () => {
    const { props, log } = setup({ docId: 't1', content: 'one' });
    await frames();
    props.docId = 't2';
    props.content = '* two';
    flushSync();
    expect(log.baselines).toEqual(['one', '- two']);
  });

  it('shows the toolbar with its fixed labels', async () => {
    const { target } = setup({ docId: 't1', content: 'x' });
    await frames();
    flushSync();
    const labels = [...target.querySelectorAll('[data-testid="visual-toolbar"] button')].map((b) => b.getAttribute('aria-label'));
    expect(labels).toEqual(
      expect.arrayContaining(['Undo', 'Redo', 'Find and Replace (Ctrl+F)', 'Highlight', 'Highlight Colour', 'Insert image', 'Insert table', 'Mermaid diagram']),
    );
  });

  it('clicking a wikilink asks the host to open its target', async () => {
    const { log, target } = setup({ docId: 't1', content: 'see [[Plan|the plan]]' });
    await frames();
    const link = target.querySelector<HTMLElement>('.wiki-link');
    expect(link).not.toBeNull();
    link?.dispatchEvent(new CustomEvent('wikilink:follow', { detail: 'Plan', bubbles: true }));
    expect(log.links).toEqual(['Plan']);
  });

  it('while hidden it takes no notes, and catches up when shown', async () => {
    const { props, log } = setup({ docId: 't1', content: 'one' });
    await frames();
    props.hidden = true;
    props.docId = 't2';
    props.content = '* in source mode';
    flushSync();
    expect(log.baselines).toEqual(['one']);
    props.hidden = false;
    flushSync();
    expect(log.baselines).toEqual(['one', '- in source mode']);
  });

  it('toolbar buttons act on the selection; the link dialog refuses other schemes', async () => {
    const { log, target } = setup({ docId: 't1', content: 'word' });
    await frames();
    const view = target.querySelector<HTMLElement>('.ProseMirror');
    const button = (label: string) => target.querySelector<HTMLButtonElement>(`[data-testid="visual-toolbar"] button[aria-label="${label}"]`);
    // Select everything with the keyboard, as a user would.
    view?.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', ctrlKey: true, bubbles: true, cancelable: true }));
    button('Bold')?.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true }));
    flushSync();
    expect(log.changes.at(-1)).toBe('**word**');
    expect(button('Bold')?.getAttribute('aria-pressed')).toBe('true');

    button('Link')?.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true }));
    const request = get(dialogStore);
    expect(request?.title).toBe('Insert Link');
    expect(request?.confirmLabel).toBe('Insert Link');
    expect(request?.fields.map((f) => [f.label, f.required])).toEqual([['Link URL', true]]);
    expect(submitError(request!, { url: 'javascript:alert(1)' })).toBe('That link type is not supported. Use a web, mail, or tel link.');
    expect(submitError(request!, { url: 'https://example.com' })).toBeNull();
    answer(false);
  });

  it('an editor mounted hidden is created only when it is shown', async () => {
    const { props, log } = setup({ docId: 't1', content: '* a', hidden: true });
    await frames();
    flushSync();
    expect(log.ready).toBe(0);
    expect(log.baselines).toEqual([]);
    props.hidden = false;
    flushSync();
    expect(log.ready).toBe(1);
    expect(log.baselines).toEqual(['- a']);
  });
});
