import { afterEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { createRegistry } from './registry';
import { builtinCommands, BUILTIN_COMMANDS } from './builtins';
import { noticeStore } from '../../base/dialogs/service';

afterEach(() => noticeStore.set([]));

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('command registry', () => {
  it('runs a command, answers false for an unknown id, and lists flags', () => {
    const registry = createRegistry();
    let ran = 0;
    registry.registerAll([
      { id: 'a', title: 'A', run: () => ran++ },
      { id: 'c', title: 'C', run: () => {}, when: 'canvas' },
      { id: 'n', title: 'N', run: () => {}, when: 'note' },
      { id: 'k', title: 'Keys only', run: () => {}, inPalette: false },
    ]);
    expect(registry.run('a')).toBe(true);
    expect(registry.run('missing')).toBe(false);
    expect(ran).toBe(1);
    expect(registry.list()).toEqual([
      { id: 'a', label: 'A' },
      { id: 'c', label: 'C', canvasOnly: true },
      { id: 'n', label: 'N', noteOnly: true },
    ]);
  });

  it('an unregister removes only its own registration', () => {
    const registry = createRegistry();
    const offOld = registry.register({ id: 'x', title: 'Old', run: () => {} });
    registry.register({ id: 'x', title: 'New', run: () => {} });
    offOld();
    expect(registry.list()).toEqual([{ id: 'x', label: 'New' }]);
  });

  it.each([
    ['a thrown error', () => { throw new Error('disk full'); }, 'disk full'],
    ['a rejected promise', () => Promise.reject('Command x not found'), 'Command x not found'],
    ['an object error', () => Promise.reject({ code: 'too_large', message: 'File is too large.' }), 'File is too large.'],
  ])('%s becomes an error notice', async (_name, run, message) => {
    const registry = createRegistry();
    registry.register({ id: 'x', title: 'X', run });
    expect(registry.run('x')).toBe(true);
    await flush();
    expect(get(noticeStore).map((n) => [n.kind, n.message])).toEqual([['error', message]]);
  });
});

describe('built-in commands', () => {
  it('refuse a table with any command left without a handler', () => {
    expect(() => builtinCommands({})).toThrow('No handler for builtin command "newFile"');
    const all = Object.fromEntries(BUILTIN_COMMANDS.map((c) => [c.id, () => {}]));
    expect(builtinCommands(all).map((c) => c.id)).toEqual(BUILTIN_COMMANDS.map((c) => c.id));
    delete all['ai:title'];
    expect(() => builtinCommands(all)).toThrow('No handler for builtin command "ai:title"');
  });
});
