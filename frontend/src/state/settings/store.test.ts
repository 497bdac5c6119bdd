import { beforeEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { createSettingsStore, SETTINGS_CORRUPT_KEY, SETTINGS_KEY } from './store';
import { currentOverrides } from '../shortcuts/overrides';
import { matchShortcut } from '../shortcuts/chords';

beforeEach(() => localStorage.clear());

describe('settings store loading', () => {
  it.each([
    ['[1,2]', 'an array'],
    ['{"a":', 'broken JSON'],
    ['"text"', 'a string'],
    ['null', 'null'],
    ['42', 'a number'],
  ])('moves %s (%s) aside and starts empty', (raw) => {
    localStorage.setItem(SETTINGS_KEY, raw);
    localStorage.setItem(SETTINGS_CORRUPT_KEY, 'an older copy');
    const store = createSettingsStore(localStorage);
    expect(get(store)).toEqual({});
    expect(localStorage.getItem(SETTINGS_KEY)).toBeNull();
    expect(localStorage.getItem(SETTINGS_CORRUPT_KEY)).toBe(raw);
  });

  it('keeps a readable object and leaves the corrupt key alone', () => {
    localStorage.setItem(SETTINGS_KEY, '{"panels.disabled":["links"]}');
    const store = createSettingsStore(localStorage);
    expect(store.get('panels.disabled', [])).toEqual(['links']);
    expect(localStorage.getItem(SETTINGS_CORRUPT_KEY)).toBeNull();
  });

  it('works on in memory when storage cannot be read or written', () => {
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('quota');
      },
      removeItem: () => {
        throw new Error('denied');
      },
    } as unknown as Storage;
    const store = createSettingsStore(broken);
    store.set('sidebar.activeTab', 'links');
    expect(store.get('sidebar.activeTab', null)).toBe('links');
  });
});

describe('settings store values', () => {
  it('answers a stored null rather than the default, and undefined removes', () => {
    const store = createSettingsStore(localStorage);
    store.set('focus.lastCustom', null);
    expect(store.get('focus.lastCustom', 'default')).toBeNull();
    store.set('focus.lastCustom', undefined);
    expect(store.get('focus.lastCustom', 'default')).toBe('default');
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!)).toEqual({});
  });

  it('persists every change whole and notifies observers of that key', () => {
    const store = createSettingsStore(localStorage);
    const seen: unknown[] = [];
    const off = store.observe('sidebar.activeTab', null).subscribe((v) => seen.push(v));
    store.set('sidebar.activeTab', 'recent');
    store.set('panels.disabled', ['views']);
    store.remove('sidebar.activeTab');
    off();
    expect(seen).toEqual([null, 'recent', null]); // a change of another key is not news
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!)).toEqual({ 'panels.disabled': ['views'] });
    expect(createSettingsStore(localStorage).get('panels.disabled', [])).toEqual(['views']);
  });
});

describe('shortcuts after a corrupt settings value', () => {
  it('fall back to their defaults', () => {
    // The page-wide store was created at import time; what matters is that an empty object
    // (what a corrupt value turns into) gives the default bindings.
    localStorage.setItem(SETTINGS_KEY, '[1,2]');
    const store = createSettingsStore(localStorage);
    const overrides = store.get('hotkeys.overrides', {});
    expect(matchShortcut({ key: 'k', ctrlKey: true, metaKey: false, shiftKey: false, altKey: false }, overrides)).toBe('commandPalette');
    expect(currentOverrides()).toEqual({});
  });
});
