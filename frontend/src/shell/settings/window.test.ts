import { describe, expect, it } from 'vitest';
import { draggedSize, initialSection, parseStoredSize, railTarget } from './window';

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
