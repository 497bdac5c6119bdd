import { describe, expect, it } from 'vitest';
import { frameKeyAction } from './keys';

const ev = (key: string, m: { ctrl?: boolean; shift?: boolean; alt?: boolean } = {}) => ({
  key,
  ctrlKey: m.ctrl ?? false,
  metaKey: false,
  shiftKey: m.shift ?? false,
  altKey: m.alt ?? false,
});

describe('frame keys', () => {
  it.each([
    [ev('k', { ctrl: true }), {}, { kind: 'shortcut', id: 'commandPalette' }],
    [ev('=', { ctrl: true }), {}, { kind: 'zoom', step: 1 }],
    [ev('+', { ctrl: true, shift: true }), {}, { kind: 'zoom', step: 1 }],
    [ev('-', { ctrl: true }), {}, { kind: 'zoom', step: -1 }],
    [ev('0', { ctrl: true }), {}, { kind: 'zoom', step: 0 }],
    // a user who binds a command to Ctrl+0 by hand still cannot take the zoom key
    [ev('0', { ctrl: true }), { save: { mod: true, shift: false, alt: false, key: '0' } }, { kind: 'zoom', step: 0 }],
    [ev('k'), {}, null],
    [ev('x', { ctrl: true }), {}, null],
  ])('%j gives %j', (e, overrides, expected) => {
    expect(frameKeyAction(e, overrides)).toEqual(expected);
  });
});
