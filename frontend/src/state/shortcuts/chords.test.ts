import { describe, expect, it } from 'vitest';
import {
  conflictsOf,
  formatChord,
  isBindable,
  listShortcuts,
  matchShortcut,
  parseChord,
  readOverrides,
  type Chord,
  type Overrides,
} from './chords';

const chord = (key: string, mods: Partial<Chord> = {}): Chord => ({ mod: false, shift: false, alt: false, key, ...mods });
const keyEvent = (key: string, mods: { ctrl?: boolean; meta?: boolean; shift?: boolean; alt?: boolean } = {}) => ({
  key,
  ctrlKey: mods.ctrl ?? false,
  metaKey: mods.meta ?? false,
  shiftKey: mods.shift ?? false,
  altKey: mods.alt ?? false,
});

describe('chord parsing', () => {
  it.each([
    ['Mod+Shift+K', chord('k', { mod: true, shift: true })],
    ['ctrl + alt + P', chord('p', { mod: true, alt: true })],
    ['CMD+option+Space', chord('space', { mod: true, alt: true })],
    ['Meta+ ', null],
    ['Mod+ +', chord('+', { mod: true })],
    ['Mod++', chord('+', { mod: true })],
    ['Mod+,', chord(',', { mod: true })],
    ['Mod+-', chord('-', { mod: true })],
    ['Mod+A+B', chord('b', { mod: true })], // the last key wins
    ['Spacebar', chord('space')],
    ['Shift', null],
    ['', null],
  ])('%j parses to %j', (text, expected) => {
    expect(parseChord(text)).toEqual(expected);
  });

  it.each([
    [chord('k', { mod: true }), true],
    [chord('k'), false],
    [chord('k', { shift: true, alt: true }), false],
    [chord('shift', { mod: true, shift: true }), false],
    [chord('control', { mod: true }), false],
    [chord('', { mod: true }), false],
  ])('%j bindable: %s', (c, expected) => {
    expect(isBindable(c)).toBe(expected);
  });

  it.each([
    [chord('k', { mod: true, shift: true }), 'Linux x86_64', 'Ctrl+Shift+K'],
    [chord('k', { mod: true, shift: true, alt: true }), 'MacIntel', '⌘⇧⌥K'],
    [chord('space', { mod: true }), 'Linux', 'Ctrl+Space'],
    [chord('f12', { mod: true }), 'Linux', 'Ctrl+F12'],
    [chord('arrowup', { alt: true }), 'Linux', 'Alt+ArrowUp'],
    [chord('escape'), 'iPhone', 'Escape'],
    [chord(',', { mod: true }), 'Linux', 'Ctrl+,'],
  ])('%j on %s shows %s', (c, platform, text) => {
    expect(formatChord(c, platform)).toBe(text);
  });
});

describe('shortcut matching', () => {
  const rebound: Overrides = { commandPalette: chord('p', { mod: true, shift: true }) };
  it.each([
    ['Ctrl+K opens the palette', keyEvent('K', { ctrl: true }), {}, 'commandPalette'],
    ['Ctrl+P is the palette alternative', keyEvent('p', { ctrl: true }), {}, 'commandPalette'],
    ['Cmd counts as Mod', keyEvent('k', { meta: true }), {}, 'commandPalette'],
    ['after a rebind the alternative no longer counts', keyEvent('p', { ctrl: true }), rebound, null],
    ['the rebound chord matches', keyEvent('P', { ctrl: true, shift: true }), rebound, 'commandPalette'],
    ['without Ctrl or Cmd nothing matches', keyEvent('k'), {}, null],
    ['a cleared command no longer matches', keyEvent('s', { ctrl: true }), { save: null }, null],
    ['the first command in table order wins', keyEvent('s', { ctrl: true }), { export: chord('s', { mod: true }) }, 'save'],
    ['Ctrl+, opens settings', keyEvent(',', { ctrl: true }), {}, 'settings'],
    ['Shift is part of the chord', keyEvent('S', { ctrl: true, shift: true }), {}, 'saveAs'],
  ])('%s', (_name, event, overrides, expected) => {
    expect(matchShortcut(event, overrides as Overrides)).toBe(expected);
  });
});

describe('shortcut conflicts', () => {
  const labels = (c: Chord, except: string, overrides: Overrides = {}) => conflictsOf(c, except, overrides).map((x) => `${x.kind}:${x.label}`);

  it.each([
    ['Ctrl+S for Export collides with Save', chord('s', { mod: true }), 'export', {}, ['command:Save']],
    ['clearing Save first frees Ctrl+S', chord('s', { mod: true }), 'export', { save: null }, []],
    ['Ctrl+F is reserved for find', chord('f', { mod: true }), 'export', {}, ['reserved:Find in editor']],
    ['an alternative collides too', chord('p', { mod: true }), 'save', {}, ['command:Command Palette']],
    ['a command does not collide with itself', chord('k', { mod: true }), 'commandPalette', {}, []],
    ['Escape is reserved whatever modifiers', chord('escape', { mod: true, shift: true }), 'save', {}, ['reserved:Exit Zen / close']],
    ['Ctrl+Shift+Z is Redo', chord('z', { mod: true, shift: true }), 'save', {}, ['reserved:Redo']],
    ['Ctrl+0 resets zoom', chord('0', { mod: true }), 'save', {}, ['reserved:Reset zoom']],
  ])('%s', (_name, c, except, overrides, expected) => {
    expect(labels(c, except, overrides as Overrides)).toEqual(expected);
  });

  it('marks two commands bound to one chord as conflicting and custom', () => {
    const rows = listShortcuts({ export: chord('s', { mod: true }) });
    const exportRow = rows.find((r) => r.commandId === 'export')!;
    const saveRow = rows.find((r) => r.commandId === 'save')!;
    expect(exportRow.isCustom).toBe(true);
    expect(exportRow.conflicts.map((c) => c.label)).toEqual(['Save']);
    expect(saveRow.isCustom).toBe(false);
    expect(saveRow.conflicts.map((c) => c.label)).toEqual(['Export']);
  });

  it('ignores unusable stored overrides entry by entry', () => {
    const overrides = readOverrides({
      save: null,
      export: { mod: true, shift: false, alt: false, key: 'e' },
      closeTab: { mod: 'yes', shift: false, alt: false, key: 'w' },
      about: 'Mod+A',
      zen: { mod: true, shift: false, key: 'z' },
    });
    expect(overrides).toEqual({ save: null, export: chord('e', { mod: true }) });
    expect(readOverrides([1, 2])).toEqual({});
    expect(readOverrides(null)).toEqual({});
  });
});
