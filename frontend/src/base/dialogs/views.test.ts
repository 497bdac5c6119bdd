import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import DialogHost from './DialogHost.svelte';
import NoticeStack from './NoticeStack.svelte';
import { askToSave, confirm, dialogStore, form, noticeStore, notify } from './service';

let cleanup: (() => void)[] = [];
afterEach(() => {
  cleanup.forEach((f) => f());
  cleanup = [];
  dialogStore.set(null);
  noticeStore.set([]);
  document.body.innerHTML = '';
});

function show(component: typeof DialogHost | typeof NoticeStack) {
  const target = document.body.appendChild(document.createElement('div'));
  const instance = mount(component, { target });
  cleanup.push(() => unmount(instance));
  return target;
}

const button = (root: Element, text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === text)!;

describe('dialog view', () => {
  it('keeps the dialog open with "{label} is required." for a blank required field, then answers the values', async () => {
    const target = show(DialogHost);
    const answered = form({ title: 'New Folder', fields: [{ name: 'name', label: 'Folder name', required: true, hint: 'No slashes.' }] });
    flushSync();
    const input = target.querySelector('input')!;
    expect(input.getAttribute('aria-describedby')).toBe(target.querySelector('small')!.id);
    button(target, 'OK').click();
    flushSync();
    expect(target.querySelector('[role="alert"]')!.textContent).toBe('Folder name is required.');
    expect(target.querySelector('[role="dialog"]')).not.toBeNull();
    input.value = 'Projects';
    input.dispatchEvent(new Event('input'));
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    flushSync();
    expect(await answered).toEqual({ name: 'Projects' });
    expect(target.querySelector('[role="dialog"]')).toBeNull();
  });

  it('answers a click on the backdrop as cancelled', async () => {
    const target = show(DialogHost);
    const answered = form({ title: 'T', fields: [] });
    flushSync();
    (target.querySelector('.backdrop') as HTMLElement).click();
    expect(await answered).toBeNull();
  });
});

describe('a dialog guarding unsaved text', () => {
  const escape = (target: Element) =>
    target.querySelector('[role="dialog"]')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  const backdrop = (target: Element) => (target.querySelector('.backdrop') as HTMLElement).click();

  it.each([
    ['Escape', escape, 'cancel'],
    ['a click outside', backdrop, 'cancel'],
    ['Cancel', (t: Element) => button(t, 'Cancel').click(), 'cancel'],
    ["Don't Save", (t: Element) => button(t, "Don't Save").click(), 'discard'],
    ['Save', (t: Element) => button(t, 'Save').click(), 'save'],
  ])('%s answers %s', async (_what, act, expected) => {
    const target = show(DialogHost);
    const answered = askToSave('You have unsaved changes in "a.md". Do you want to save them?');
    flushSync();
    expect([...target.querySelectorAll('.buttons button')].map((b) => b.textContent?.trim())).toEqual(["Don't Save", 'Cancel', 'Save']);
    act(target);
    flushSync();
    expect(await answered).toBe(expected);
    expect(target.querySelector('[role="dialog"]')).toBeNull();
  });

  it('is answered as Cancel when a newer dialog replaces it', async () => {
    show(DialogHost);
    const answered = askToSave('unsaved');
    flushSync();
    void confirm('Something else?');
    expect(await answered).toBe('cancel');
  });
});

describe('notice stack view', () => {
  it('shows three of five notices, and "+2 more" dismisses all five', () => {
    const target = show(NoticeStack);
    for (let i = 1; i <= 5; i++) notify(`notice ${i}`, { kind: i === 5 ? 'error' : 'info' });
    flushSync();
    const toasts = [...target.querySelectorAll('.toast')];
    expect(toasts.map((t) => t.querySelector('span')!.textContent)).toEqual(['notice 3', 'notice 4', 'notice 5']);
    expect(toasts[2]!.className).toContain('toast-error');
    const more = target.querySelector('[aria-label="Dismiss All Notices"]') as HTMLButtonElement;
    expect(more.textContent).toBe('+2 more');
    more.click();
    flushSync();
    expect(target.querySelectorAll('.toast')).toHaveLength(0);
  });
});
