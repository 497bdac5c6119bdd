import { describe, expect, it } from 'vitest';
import { menuTarget, placeMenu, type MenuItem } from './menu';

describe('context menu placement', () => {
  const viewport = { w: 1000, h: 800 };
  it.each([
    [{ x: 100, y: 100 }, { x: 100, y: 100 }],
    [{ x: 950, y: 100 }, { x: 1000 - 220 - 8, y: 100 }], // moved left to stay inside
    [{ x: 100, y: 790 }, { x: 100, y: 800 - 160 - 8 }], // moved up
    [{ x: -20, y: -5 }, { x: 8, y: 8 }],
  ])('a menu asked at %j sits at %j', (at, placed) => {
    expect(placeMenu(at, { w: 220, h: 160 }, viewport)).toEqual(placed);
  });
});

describe('context menu keys', () => {
  const items: MenuItem[] = [
    { id: 'open', label: 'Open' },
    { id: 'gone', label: 'Disabled', disabled: true },
    { id: 'sep', divider: true },
    { id: 'rename', label: 'Rename' },
    { id: 'delete', label: 'Delete', danger: true },
  ];
  it.each([
    [-1, 'ArrowDown', 0],
    [-1, 'ArrowUp', 4],
    [0, 'ArrowDown', 3], // skips the disabled item and the divider
    [4, 'ArrowDown', 0], // wraps
    [0, 'ArrowUp', 4],
    [3, 'Home', 0],
    [0, 'End', 4],
    [0, 'Enter', null],
  ])('from %d, %s goes to %j', (from, key, to) => {
    expect(menuTarget(items, from, key)).toBe(to);
  });

  it('has nowhere to go without enabled items', () => {
    expect(menuTarget([{ id: 'x', disabled: true }], -1, 'ArrowDown')).toBeNull();
  });
});
