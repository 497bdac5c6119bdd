import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import BufferReviewBar from './BufferReviewBar.svelte';
import { DISK_CHANGE_LABEL, NoteBuffer } from './NoteBuffer';

let cleanup: (() => void)[] = [];
afterEach(() => {
  cleanup.forEach((f) => f());
  cleanup = [];
  document.body.innerHTML = '';
});

function show(buffer: NoteBuffer) {
  const resolved: string[] = [];
  const target = document.body.appendChild(document.createElement('div'));
  const instance = mount(BufferReviewBar, {
    target,
    props: { buffer, onresolved: ({ action }: { action: string }) => resolved.push(action) },
  });
  cleanup.push(() => unmount(instance));
  flushSync();
  return { target, resolved };
}

const text = (el: Element | null | undefined) => el?.textContent?.trim() ?? null;
const button = (root: Element, label: string) => [...root.querySelectorAll('button')].find((b) => text(b) === label)!;

describe('review bar', () => {
  it('offers the first waiting change hunk by hunk, applies the selection, then keeps the user text for the next', () => {
    const base = 'intro\nuser para\nmiddle\nshared\nend\ndisk para';
    const buffer = new NoteBuffer('/n.md', base);
    buffer.localEdit('intro\nMY EDIT\nmiddle\nMY SHARED\nend\ndisk para');
    buffer.applyExternal('disk', DISK_CHANGE_LABEL, 'intro\nuser para\nmiddle\nDISK SHARED\nend\nDISK PARA');
    buffer.applyExternal('agent', 'Tidy the intro', 'INTRO\nuser para\nmiddle\nshared\nend\ndisk para');
    const { target, resolved } = show(buffer);

    const bar = target.querySelector('[data-testid="review-bar"]')!;
    expect(bar.getAttribute('role')).toBe('status');
    expect(bar.getAttribute('aria-live')).toBe('polite');
    // The label equals the origin text, so it is not repeated.
    expect(text(bar.querySelector('.review-label'))).toBe('Changed on disk');
    expect(bar.querySelector('.review-origin')).toBeNull();
    expect(text(bar.querySelector('.review-more'))).toBe('+1 more awaiting review');

    const hunks = [...bar.querySelectorAll('.review-hunk')];
    expect(hunks.map((h) => [h.getAttribute('data-hunk-id'), h.classList.contains('hunk-collision'), text(h.querySelector('label'))])).toEqual([
      ['h0', true, 'Conflict, review before accepting'],
      ['h1', false, 'Accept this change'],
    ]);
    expect(hunks.map((h) => h.querySelector('input')!.checked)).toEqual([false, true]);
    const collision = hunks[0]!;
    expect(text(collision.querySelector('.hunk-context-before'))).toBe('user para\nmiddle');
    expect(text(collision.querySelector('.hunk-context-after'))).toBe('end\ndisk para');
    expect(text(collision.querySelector('.hunk-mine .hunk-side-title'))).toBe('Yours');
    expect(text(collision.querySelector('.hunk-mine .hunk-lines'))).toBe('MY SHARED');
    expect(text(collision.querySelector('.hunk-theirs .hunk-side-title'))).toBe('Changed on disk');
    expect(text(collision.querySelector('.hunk-theirs .hunk-lines'))).toBe('DISK SHARED');

    const tick = () => {
      const box = target.querySelector('[data-hunk-id="h0"] input') as HTMLInputElement;
      box.checked = true;
      box.dispatchEvent(new Event('change', { bubbles: true }));
      flushSync();
    };
    const ticked = () => [...target.querySelectorAll<HTMLInputElement>('.review-hunk input')].map((i) => i.checked);
    // A choice survives events that leave the hunks as they were, and starts over when they change.
    tick();
    buffer.localEdit(buffer.current);
    flushSync();
    expect(ticked()).toEqual([true, true]);
    buffer.localEdit('intro\nMY EDIT\nmiddle\nMY SHARED, reworded\nend\ndisk para');
    flushSync();
    expect(ticked()).toEqual([false, true]);

    // Take the conflicting line from disk as well as the clean change.
    tick();
    button(bar, 'Apply Selected').click();
    flushSync();
    expect(resolved).toEqual(['apply']);
    expect(buffer.current).toBe('intro\nMY EDIT\nmiddle\nDISK SHARED\nend\nDISK PARA');

    // The assistant's record is next: its head names the origin, and the user's text wins.
    const next = target.querySelector('[data-testid="review-bar"]')!;
    expect(text(next.querySelector('.review-label'))).toBe('Tidy the intro');
    expect(text(next.querySelector('.review-origin'))).toBe('From the assistant');
    expect(next.querySelector('.review-more')).toBeNull();
    expect(text(next.querySelector('.hunk-theirs .hunk-side-title'))).toBe('From the assistant');
    const before = buffer.current;
    button(next, 'Keep All Mine').click();
    flushSync();
    expect(resolved).toEqual(['apply', 'dismiss']);
    expect(buffer.current).toBe(before);
    expect(buffer.pending).toEqual([]);
    expect(target.querySelector('[data-testid="review-bar"]')).toBeNull();
  });

  it('shows "(nothing here)" for an empty side and clears a record with nothing to decide on its own', async () => {
    const buffer = new NoteBuffer('/n.md', 'a\nb\nc');
    buffer.localEdit('a\nb\nc\nmine');
    buffer.applyExternal('disk', DISK_CHANGE_LABEL, 'a\nc');
    const { target, resolved } = show(buffer);
    expect(text(target.querySelector('.hunk-theirs .hunk-empty'))).toBe('(nothing here)');

    buffer.dismissPending();
    // The user already made the very change that arrives: nothing to review.
    buffer.reviewExternal('agent', 'Same edit', 'a\nb\nc\nmine');
    flushSync();
    expect(target.querySelector('[data-testid="review-bar"]')).toBeNull();
    await Promise.resolve();
    expect(buffer.pending).toEqual([]);
    expect(resolved).toEqual(['apply']);
  });
});
