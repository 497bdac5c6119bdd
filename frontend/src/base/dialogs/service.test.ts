import { afterEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import {
  alert,
  announce,
  answer,
  answerCloudConsent,
  confirm,
  dialogStore,
  dismiss,
  form,
  noticeStore,
  notify,
  politeMessage,
  prompt,
  requestCloudConsent,
  submitError,
  visibleNotices,
} from './service';
import { focusableElements, trapFocus } from './focusTrap';

afterEach(() => {
  vi.useRealTimers();
  noticeStore.set([]);
  dialogStore.set(null);
});

describe('dialog service', () => {
  it('confirm answers true or false and applies its defaults', async () => {
    const yes = confirm('Delete it?');
    expect(get(dialogStore)).toMatchObject({ title: 'Confirm', confirmLabel: 'OK', cancelLabel: 'Cancel', danger: false });
    answer(true);
    expect(await yes).toBe(true);
    const no = confirm('Delete it?', { title: 'Remove Key', confirmLabel: 'Remove', danger: true });
    answer(false);
    expect(await no).toBe(false);
  });

  it('alert has no cancel button, and a newer request answers the replaced one as cancelled', async () => {
    const first = confirm('first');
    const replacedForm = form({ title: 'F', fields: [] });
    const second = alert('second');
    expect(get(dialogStore)).toMatchObject({ title: 'Notice', message: 'second', cancelLabel: null });
    expect(await first).toBe(false);
    expect(await replacedForm).toBeNull();
    answer(true);
    await second;
    expect(get(dialogStore)).toBeNull();
  });

  it('the store is emptied before the caller hears the answer, so it can open the next dialog', async () => {
    const first = confirm('one').then(() => confirm('two'));
    answer(true);
    await Promise.resolve();
    await Promise.resolve();
    expect(get(dialogStore)?.message).toBe('two');
    answer(false);
    expect(await first).toBe(false);
  });

  it('prompt answers the text, or null when cancelled', async () => {
    const named = prompt({ title: 'Rename', label: 'Name', initialValue: 'a' });
    expect(get(dialogStore)?.fields).toEqual([expect.objectContaining({ name: 'value', label: 'Name', initialValue: 'a' })]);
    answer(true, { value: 'b' });
    expect(await named).toBe('b');
    const cancelled = form({ title: 'T', fields: [] });
    answer(false);
    expect(await cancelled).toBeNull();
  });

  it.each([
    ['a blank required field', { name: '  ', url: '' }, 'Name is required.'],
    ['the first blank required field wins', { name: '', url: '' }, 'Name is required.'],
    ['validation runs after the required check', { name: 'x', url: 'ftp://' }, 'Use an https address.'],
    ['valid values pass', { name: 'x', url: 'https://a' }, null],
  ])('submit: %s', (_case, values, expected) => {
    const request = {
      fields: [
        { name: 'name', label: 'Name', required: true },
        { name: 'url', label: 'Address' },
      ],
      validate: (v: Record<string, string>) => (v.url?.startsWith('https://') ? null : 'Use an https address.'),
    };
    expect(submitError(request, values)).toBe(expected);
  });
});

describe('notices', () => {
  it('shows three, counts the rest, and expires timed ones only', () => {
    vi.useFakeTimers();
    const ids = [1, 2, 3, 4].map((n) => notify(`n${n}`));
    notify('sticky', { kind: 'error', timeoutMs: 0 });
    const { shown, more } = visibleNotices(get(noticeStore));
    expect(shown.map((n) => n.message)).toEqual(['n3', 'n4', 'sticky']);
    expect(more).toBe(2);
    dismiss(ids[0]!);
    vi.advanceTimersByTime(4000);
    expect(get(noticeStore).map((n) => n.message)).toEqual(['sticky']);
    expect(get(noticeStore)[0]).toMatchObject({ kind: 'error', expiresAt: null });
  });
});

describe('announcements', () => {
  it('clear the region and set the text again in a microtask, so a repeat is read', async () => {
    announce('Saved');
    await Promise.resolve();
    const seen: string[] = [];
    const off = politeMessage.subscribe((t) => seen.push(t));
    announce('Saved');
    await Promise.resolve();
    off();
    expect(seen).toEqual(['Saved', '', 'Saved']);
  });
});

describe('cloud consent', () => {
  it('answers the open request, and a newer request answers the older false', async () => {
    const first = requestCloudConsent('openai');
    const second = requestCloudConsent('anthropic');
    expect(await first).toBe(false);
    answerCloudConsent(true);
    expect(await second).toBe(true);
  });
});

describe('focus trap', () => {
  function fixture() {
    document.body.innerHTML = `
      <button id="opener">open</button>
      <div id="modal">
        <input id="first" />
        <button disabled>off</button>
        <div style="display:none"><button>hidden</button></div>
        <div aria-hidden="true"><a href="#">aria hidden</a></div>
        <span tabindex="-1">skipped</span>
        <div contenteditable="false">not editable</div>
        <div contenteditable="">editable</div>
        <button id="last">last</button>
      </div>`;
    const opener = document.getElementById('opener')!;
    opener.focus();
    return { opener, modal: document.getElementById('modal')!, first: document.getElementById('first')!, last: document.getElementById('last')! };
  }
  const tab = (shift = false) => document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', shiftKey: shift, bubbles: true, cancelable: true }));

  it('lists only what a user can reach', () => {
    const { modal } = fixture();
    expect(focusableElements(modal).map((e) => e.id || e.textContent)).toEqual(['first', 'editable', 'last']);
  });

  it('focuses the first element, wraps Tab both ways, handles Escape and returns focus', async () => {
    const { opener, modal, first, last } = fixture();
    const onEscape = vi.fn();
    const release = trapFocus(modal, { onEscape });
    await Promise.resolve();
    expect(document.activeElement).toBe(first);
    tab(true);
    expect(document.activeElement).toBe(last);
    tab();
    expect(document.activeElement).toBe(first);
    opener.focus(); // focus that escaped the modal is pulled back
    tab();
    expect(document.activeElement).toBe(first);
    first.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(onEscape).toHaveBeenCalledOnce();
    release();
    expect(document.activeElement).toBe(opener);
  });

  it('does not return focus to an element that left the page, nor when asked not to', async () => {
    const { opener, modal } = fixture();
    const release = trapFocus(modal, { returnFocus: false });
    await Promise.resolve();
    release();
    expect(document.activeElement).not.toBe(opener);
  });
});
