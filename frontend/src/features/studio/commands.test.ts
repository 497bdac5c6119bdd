import { describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { commandRegistry } from '../../state/commands/registry';
import type { WorkspaceRoot } from '../../state/workspace/root.svelte';
import { registerStudioCommands } from './commands';
import { studioRequest, studioSource } from './state';

function fakeRoot(activeTab: unknown) {
  return { activeTab, openSingleton: vi.fn() } as unknown as WorkspaceRoot & { openSingleton: ReturnType<typeof vi.fn> };
}

describe('generator commands', () => {
  it('offer every live generator by its label and start it on the active note', () => {
    const root = fakeRoot({ kind: 'note', path: '/n/Bio.md' });
    const off = registerStudioCommands(root);
    const listed = commandRegistry.list().filter((c) => c.id.startsWith('generate:'));
    expect(listed).toHaveLength(26);
    expect(listed.find((c) => c.id === 'generate:faq')?.label).toBe('FAQ');
    expect(listed.some((c) => c.id === 'generate:businessPlan')).toBe(false);
    commandRegistry.run('generate:mindmap');
    expect(get(studioRequest)).toMatchObject({ type: 'mindmap', path: '/n/Bio.md' });
    expect(get(studioSource)).toEqual({ path: '/n/Bio.md', isDir: false, noteCount: 1 });
    expect(root.openSingleton).toHaveBeenCalledWith('studio', 'Studio');
    off();
    expect(commandRegistry.get('generate:faq')).toBeUndefined();
  });

  it('do nothing but explain without an open note', () => {
    studioRequest.set(null);
    const root = fakeRoot({ kind: 'canvas', path: '/n/Map.canvas' });
    const off = registerStudioCommands(root);
    commandRegistry.run('generate:faq');
    expect(get(studioRequest)).toBeNull();
    expect(root.openSingleton).not.toHaveBeenCalled();
    off();
  });
});
