import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { STORAGE_KEYS } from '../../state/settings/keys';
import EmojiPicker from './EmojiPicker.svelte';
import { EMOJI, EMOJI_CATEGORIES, emojiGroups, readRecentEmoji, recordRecentEmoji, searchEmoji } from './emoji';

describe('the emoji table', () => {
  it('holds 160 distinct entries in the ten categories with their counts', () => {
    const counts = EMOJI_CATEGORIES.map((c) => EMOJI.filter((e) => e.category === c).length);
    expect(counts).toEqual([30, 19, 7, 15, 13, 14, 11, 10, 23, 18]);
    expect(new Set(EMOJI.map((e) => e.char)).size).toBe(160);
    expect(new Set(EMOJI.map((e) => e.name)).size).toBe(160);
  });

  it.each([
    ['thumbs up', '👍'],
    ['calendar', '📅'],
    ['repeat', '🔁'],
    ['red triangle up', '🔺'],
    ['fast up', '⏫'],
    ['fast down', '⏬'],
  ])('%s is %s', (name, char) => {
    expect(EMOJI.find((e) => e.name === name)?.char).toBe(char);
  });

  it('holds none of the medium and low priority markers', () => {
    expect(EMOJI.some((e) => e.char === '🔼' || e.char === '🔽')).toBe(false);
  });
});

describe('searching emoji', () => {
  it.each([
    ['due', ['calendar']],
    ['  DUE ', ['calendar']],
    ['heart', ['heart eyes', 'red heart', 'orange heart', 'yellow heart', 'green heart', 'blue heart', 'purple heart', 'black heart', 'white heart', 'broken heart', 'two hearts']],
    ['priority', ['red triangle up', 'fast up', 'fast down']],
    ['zzzzq', []],
  ])('"%s"', (query, names) => {
    expect(searchEmoji(query).map((e) => e.name)).toEqual(names);
  });

  it('shows "Recent" first only for an empty query', () => {
    expect(emojiGroups('', ['📅', '👍']).map((g) => g.label)).toEqual(['Recent', ...EMOJI_CATEGORIES]);
    expect(emojiGroups('', ['📅', '👍'])[0]?.entries.map((e) => e.name)).toEqual(['calendar', 'thumbs up']);
    expect(emojiGroups('due', ['📅']).map((g) => g.label)).toEqual(['Objects']);
    expect(emojiGroups('', []).map((g) => g.label)).toEqual([...EMOJI_CATEGORIES]);
  });
});

describe('recent emoji', () => {
  beforeEach(() => localStorage.clear());

  it('keeps one copy at the front and at most 24', () => {
    recordRecentEmoji('👍');
    recordRecentEmoji('📅');
    expect(recordRecentEmoji('👍')).toEqual(['👍', '📅']);
    for (const e of EMOJI.slice(0, 30)) recordRecentEmoji(e.char);
    const list = readRecentEmoji();
    expect(list).toHaveLength(24);
    expect(list[0]).toBe(EMOJI[29]?.char);
    expect(JSON.parse(localStorage.getItem(STORAGE_KEYS.emojiRecent) ?? '[]')).toEqual(list);
  });

  it.each([
    ['not JSON', '{oops'],
    ['not a list', '{"a":1}'],
  ])('treats storage that is %s as empty', (_name, raw) => {
    localStorage.setItem(STORAGE_KEYS.emojiRecent, raw);
    expect(readRecentEmoji()).toEqual([]);
  });

  it('drops entries that are not strings', () => {
    localStorage.setItem(STORAGE_KEYS.emojiRecent, JSON.stringify(['👍', 3, null, '📅']));
    expect(readRecentEmoji()).toEqual(['👍', '📅']);
  });
});

describe('the emoji picker', () => {
  let target: HTMLElement;
  beforeEach(() => {
    localStorage.clear();
    target = document.createElement('div');
    document.body.append(target);
  });
  afterEach(() => target.remove());

  function open() {
    const onselect = vi.fn();
    const onclose = vi.fn();
    const picker = mount(EmojiPicker, { target, props: { x: 10, y: 10, onselect, onclose } });
    flushSync();
    const input = target.querySelector<HTMLInputElement>('input.emoji-search') as HTMLInputElement;
    const type = (text: string) => {
      input.value = text;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      flushSync();
    };
    const key = (k: string) => input.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
    return { picker, input, type, key, onselect, onclose };
  }

  it('focuses the search, and Enter picks the first match', () => {
    const p = open();
    expect(document.activeElement).toBe(p.input);
    expect(p.input.placeholder).toBe('Search emoji...');
    p.type('due');
    expect([...target.querySelectorAll('button.emoji')].map((b) => b.getAttribute('title'))).toEqual(['calendar']);
    p.key('Enter');
    expect(p.onselect).toHaveBeenCalledWith('📅');
    unmount(p.picker);
  });

  it('says so when nothing matches, and Escape or a click outside closes it', () => {
    const p = open();
    p.type('zzzzq');
    expect(target.textContent).toContain('No emoji match.');
    p.key('Escape');
    document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    expect(p.onclose).toHaveBeenCalledTimes(2);
    unmount(p.picker);
  });

  it('stays inside the window when opened near its right edge', () => {
    const onselect = vi.fn();
    const picker = mount(EmojiPicker, { target, props: { x: window.innerWidth - 20, y: 10, onselect, onclose: vi.fn() } });
    flushSync();
    const box = target.querySelector<HTMLElement>('.emoji-picker') as HTMLElement;
    expect(parseFloat(box.style.left)).toBe(window.innerWidth - 300 - 8);
    unmount(picker);
  });
});
