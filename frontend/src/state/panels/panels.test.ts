import { get } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import { activePanelId, panelStore, registerPanel, registerPanels, setPanelEnabled, sidebarPanels, visiblePanels, type PanelSpec } from './panels';

const panel = (id: string, order?: number, when?: () => boolean): PanelSpec => ({ id, title: id, icon: '', order, when, render: { kind: 'builtin', slot: id } });

describe('the sidebar panel registry', () => {
  it('orders by order then registration, hides failing or false predicates, and replaces by id in place', () => {
    const offAll = registerPanels([panel('late'), panel('b', 20), panel('a', 10), panel('x', 20), panel('gone', 5, () => false), panel('broken', 5, () => { throw new Error('no'); })]);
    expect(get(sidebarPanels).map((p) => p.id)).toEqual(['a', 'b', 'x', 'late']);
    // the replacement keeps b's first rank among the panels of order 20
    const offB = registerPanel({ ...panel('b', 20), title: 'B2' });
    expect(get(sidebarPanels).map((p) => p.title)).toEqual(['a', 'B2', 'x', 'late']);
    // the Settings window lists the same panels once
    expect(get(panelStore).filter((p) => p.id === 'b')).toHaveLength(1);
    offB();
    expect(get(sidebarPanels).map((p) => p.id)).toEqual(['a', 'x', 'late']);
    offAll();
    expect(get(sidebarPanels)).toEqual([]);
    expect(get(panelStore)).toEqual([]);
  });

  it('keeps the remembered tab only while it is visible', () => {
    const list = visiblePanels([{ spec: panel('explorer', 10), rank: 0 }, { spec: panel('recent', 20), rank: 1 }], new Set(['recent']));
    expect(activePanelId(list, 'recent')).toBe('explorer');
    expect(activePanelId(list, 'explorer')).toBe('explorer');
    expect(activePanelId([], 'explorer')).toBeNull();
  });

  it('a panel switched off in Settings stays listed there but leaves the strip', () => {
    const off = registerPanels([panel('links', 40), panel('extra'), panel('explorer', 10), panel('late')]);
    expect(get(panelStore).map((p) => p.id)).toEqual(['explorer', 'links', 'extra', 'late']);
    setPanelEnabled('explorer', false);
    setPanelEnabled('explorer', false);
    expect(get(panelStore)).toHaveLength(4);
    const shown = get(sidebarPanels);
    expect(shown.map((p) => p.id)).toEqual(['links', 'extra', 'late']);
    expect(activePanelId(shown, 'explorer')).toBe('links');
    setPanelEnabled('explorer', true);
    expect(get(sidebarPanels)).toHaveLength(4);
    off();
    expect(get(panelStore)).toEqual([]);
  });
});
