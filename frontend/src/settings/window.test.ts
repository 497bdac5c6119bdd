import { describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { draggedSize, initialSection, parseStoredSize, railTarget } from './window';
import { activePanel, enabledPanelStore, registerPanel, setPanelEnabled, panelStore } from './panels';

describe('settings window', () => {
  it.each([
    ['readaloud', 'readaloud'],
    ['hotkeys', 'hotkeys'],
    ['nonsense', 'general'],
    [null, 'general'],
  ])('opening on %j shows %s', (requested, shown) => expect(initialSection(requested)).toBe(shown));

  it.each([
    [0, 'ArrowDown', 1],
    [8, 'ArrowDown', 0],
    [0, 'ArrowUp', 8],
    [4, 'Home', 0],
    [4, 'End', 8],
    [4, 'a', null],
  ])('rail at %d with %s goes to %j', (from, key, to) => expect(railTarget(from, key)).toBe(to));

  it.each([
    [{ w: 800, h: 600 }, 50, 20, { w: 900, h: 640 }], // twice the pointer's movement
    [{ w: 800, h: 600 }, -500, -500, { w: 640, h: 480 }], // never below 640 x 480
    [{ w: 800, h: 600 }, 900, 900, { w: 1960, h: 960 }], // at most 98 % x 96 % of 2000 x 1000
  ])('a drag from %j by (%d, %d) gives %j', (start, dx, dy, size) =>
    expect(draggedSize(start, dx, dy, { w: 2000, h: 1000 })).toEqual(size));

  it.each([
    ['{"w":700,"h":500}', { w: 700, h: 500 }],
    ['{"w":"700","h":500}', null],
    ['{"w":700}', null],
    ['[700,500]', null],
    ['null', null],
    ['oops', null],
    [null, null],
  ])('stored size %j reads as %j', (raw, size) => expect(parseStoredSize(raw)).toEqual(size));
});

describe('sidebar panels', () => {
  it('orders by order, then by registration, and switching one off keeps it registered', () => {
    const offs = [
      registerPanel({ id: 'links', title: 'Links', order: 40 }),
      registerPanel({ id: 'extra', title: 'Extra' }),
      registerPanel({ id: 'explorer', title: 'Explorer', order: 10 }),
      registerPanel({ id: 'late', title: 'Late' }),
    ];
    expect(get(panelStore).map((p) => p.id)).toEqual(['explorer', 'links', 'extra', 'late']);
    setPanelEnabled('explorer', false);
    setPanelEnabled('explorer', false);
    const enabled = get(enabledPanelStore);
    expect(enabled.map((p) => p.id)).toEqual(['links', 'extra', 'late']);
    expect(activePanel(enabled, 'explorer')).toBe('links');
    expect(activePanel(enabled, 'late')).toBe('late');
    expect(activePanel([], 'late')).toBeNull();
    setPanelEnabled('explorer', true);
    expect(get(enabledPanelStore)).toHaveLength(4);
    offs.forEach((off) => off());
    expect(get(panelStore)).toEqual([]);
  });
});
