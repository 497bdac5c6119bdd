// The component against the host contract: the front matter stays out of the editor, showing a
// note reports nothing, edits are reported when flushed, and the host's echo never reloads.
import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import VisualEditor from './VisualEditor.svelte';
import { answer, dialogStore, submitError } from '../../base/dialogs/service';

const frames = () => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));

let mounted: Record<string, unknown> | null = null;
afterEach(() => {
  if (mounted) unmount(mounted);
  mounted = null;
  document.body.innerHTML = '';
});

function setup(initial: { docId: string; content: string; hidden?: boolean }) {
  const log = { ready: 0, changes: [] as string[], ids: [] as (string | null)[], links: [] as string[] };
  const props = $state({
    docId: initial.docId,
    path: '/notes/a.md',
    content: initial.content,
    hidden: initial.hidden ?? false,
    onready: () => log.ready++,
    onchange: (b: string, id: string | null) => {
      log.changes.push(b);
      log.ids.push(id);
    },
    onopenwikilink: (t: string) => log.links.push(t),
  });
  const target = document.body.appendChild(document.createElement('div'));
  const editor = mount(VisualEditor, { target, props });
  mounted = editor;
  return { props, log, target, editor };
}

describe('VisualEditor', () => {
  it('edits the body only; showing, echoes and text from outside report nothing', async () => {
    const { props, log, target } = setup({ docId: 't1', content: '---\ntitle: A\n---\nline one\nline two\n' });
    await frames();
    flushSync();
    expect(log.ready).toBe(1);
    expect(target.querySelector('.ProseMirror')?.textContent).not.toContain('title');
    props.content = '---\ntitle: A\n---\nchanged on disk';
    flushSync();
    expect(target.querySelector('.ProseMirror')?.textContent).toBe('changed on disk');
    props.docId = 't2';
    props.content = '* two';
    flushSync();
    expect(log.changes).toEqual([]);
  });

  it('an edit is reported on flush, and for its own tab after a switch', async () => {
    const { props, log, target, editor } = setup({ docId: 't1', content: 'word\n' });
    await frames();
    const view = target.querySelector<HTMLElement>('.ProseMirror');
    view?.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', ctrlKey: true, bubbles: true, cancelable: true }));
    const bold = target.querySelector<HTMLButtonElement>('[data-testid="visual-toolbar"] button[aria-label="Bold"]');
    bold?.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true }));
    (editor as unknown as { flush(): void }).flush();
    expect(log.changes).toEqual(['**word**\n']);
    view?.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', ctrlKey: true, bubbles: true, cancelable: true }));
    bold?.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true }));
    props.docId = 't2';
    props.content = 'other';
    flushSync();
    expect(log.changes).toEqual(['**word**\n', 'word\n']);
    expect(log.ids).toEqual(['t1', 't1']);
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
    const { props, target } = setup({ docId: 't1', content: 'one' });
    await frames();
    props.hidden = true;
    props.docId = 't2';
    props.content = '* in source mode';
    flushSync();
    expect(target.querySelector('.ProseMirror')?.textContent).toBe('one');
    props.hidden = false;
    flushSync();
    expect(target.querySelector('.ProseMirror')?.textContent).toBe('in source mode');
  });

  it('toolbar buttons act on the selection; the link dialog refuses other schemes', async () => {
    const { log, target } = setup({ docId: 't1', content: 'word' });
    await frames();
    const view = target.querySelector<HTMLElement>('.ProseMirror');
    const button = (label: string) => target.querySelector<HTMLButtonElement>(`[data-testid="visual-toolbar"] button[aria-label="${label}"]`);
    // Select everything with the keyboard, as a user would.
    view?.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', ctrlKey: true, bubbles: true, cancelable: true }));
    button('Bold')?.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true }));
    // The toolbar follows once the change has been drawn.
    await frames();
    await new Promise((r) => setTimeout(r, 0));
    flushSync();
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
    props.hidden = false;
    flushSync();
    expect(log.ready).toBe(1);
    expect(log.changes).toEqual([]);
  });
});
