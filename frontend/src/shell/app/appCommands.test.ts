import { describe, expect, it, vi } from 'vitest';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { appHandlers, type FrameControls } from './appCommands';
import { BUILTIN_COMMANDS, builtinCommands, shortcutCommand, zoomCommand } from '../../state/commands/builtins';
import { createRegistry } from '../../state/commands/registry';
import { SHORTCUTS } from '../../state/shortcuts/chords';
import { toolbarItems } from '../../state/tabs/toolbar';
import type { AppWorkspace } from '../workspace/compose';

// The page's source root: the folder above this one that holds the entry module.
function sourceRoot(dir: string): string {
  return existsSync(join(dir, 'main.ts')) || dirname(dir) === dir ? dir : sourceRoot(dirname(dir));
}
const SRC = sourceRoot(__dirname);

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(svelte|ts)$/.test(name) && !/\.test\.ts$/.test(name) ? [path] : [];
  });
}

// The ids a control or a menu names literally: data-affordance="x" and onaction('x').
function namedInMarkup(): { id: string; file: string }[] {
  const found: { id: string; file: string }[] = [];
  for (const file of sources(SRC)) {
    const text = readFileSync(file, 'utf8');
    for (const m of text.matchAll(/data-affordance="([^"{}]+)"|onaction\('([^']+)'\)/g)) found.push({ id: m[1] ?? m[2] ?? '', file });
  }
  return found;
}

function frame(): FrameControls & Record<string, ReturnType<typeof vi.fn>> {
  return {
    toggleTheme: vi.fn(),
    openSettings: vi.fn(),
    zoomTo: vi.fn(),
    resetZoom: vi.fn(),
    toggleExportMenu: vi.fn(),
    togglePalette: vi.fn(),
  };
}

const builtinIds = new Set(BUILTIN_COMMANDS.map((c) => c.id));

describe('the built-in commands of the frame', () => {
  it('have a handler for every id of the table', () => {
    expect(() => builtinCommands(appHandlers({} as AppWorkspace, frame()))).not.toThrow();
  });

  it.each<[string, () => string[]]>([
    ['every shortcut of the shortcut table', () => SHORTCUTS.map((s) => shortcutCommand(s.id))],
    ['every zoom key', () => ([1, -1, 0] as const).map(zoomCommand)],
    [
      'every toolbar button in any state',
      () =>
        toolbarItems({ noteTab: true, previewTab: false, audioExportRunning: false, typewriterMode: false, inboxCount: 3 })
          .filter((i) => !i.divider)
          .map((i) => i.id),
    ],
    ['every control and menu item that names a command', () => namedInMarkup().map((n) => n.id)],
  ])('cover %s', (_name, ids) => {
    const list = ids();
    expect(list.length).toBeGreaterThan(0);
    expect(list.filter((id) => !builtinIds.has(id))).toEqual([]);
  });

  it('run through the registry with what the trigger lends them', () => {
    const saveActive = vi.fn();
    const requestCloseTab = vi.fn();
    const root = { saveActive, requestCloseTab, activeTabId: null } as unknown as AppWorkspace;
    const controls = frame();
    const registry = createRegistry();
    registry.registerAll(builtinCommands(appHandlers(root, controls)));
    const anchor = document.createElement('button');

    expect(registry.run('save')).toBe(true);
    expect(registry.run('export', { anchor })).toBe(true);
    expect(registry.run('closeTab')).toBe(true);
    expect(registry.run('commandPalette')).toBe(true);
    expect(saveActive).toHaveBeenCalledTimes(1);
    expect(controls.toggleExportMenu).toHaveBeenCalledWith(anchor);
    expect(requestCloseTab).not.toHaveBeenCalled(); // no tab is open
    expect(controls.togglePalette).toHaveBeenCalledTimes(1);
    // Save is offered by the palette; closing a tab is a key and a button only.
    const listed = registry.list().map((c) => c.id);
    expect(listed).toContain('save');
    expect(listed).not.toContain('closeTab');
  });
});
