import { describe, expect, it } from 'vitest';
import { overlaps, shownRect } from '../../base/canvas/geometry';

describe('shownRect', () => {
  it.each([
    ['the origin at zoom 1', { x: 0, y: 0, zoom: 1 }, 0, { x: 0, y: 0, width: 800, height: 600 }],
    ['panned right and down by 100 screen pixels', { x: 100, y: 100, zoom: 1 }, 0, { x: -100, y: -100, width: 800, height: 600 }],
    ['zoomed in twice', { x: -200, y: 0, zoom: 2 }, 0, { x: 100, y: 0, width: 400, height: 300 }],
    ['zoomed out with half a view of margin', { x: 0, y: 0, zoom: 0.5 }, 0.5, { x: -800, y: -600, width: 3200, height: 2400 }],
  ])('%s', (_, vp, margin, want) => {
    expect(shownRect(vp, 800, 600, margin)).toEqual(want);
  });
});

describe('overlaps', () => {
  const view = { x: 0, y: 0, width: 100, height: 100 };
  it.each([
    ['inside', { x: 10, y: 10, width: 10, height: 10 }, true],
    ['across an edge', { x: 90, y: 90, width: 50, height: 50 }, true],
    ['covering it', { x: -10, y: -10, width: 200, height: 200 }, true],
    ['left of it', { x: -50, y: 10, width: 40, height: 10 }, false],
    ['below it', { x: 10, y: 150, width: 10, height: 10 }, false],
    ['touching its right edge', { x: 100, y: 10, width: 10, height: 10 }, false],
  ])('%s', (_, card, want) => {
    expect(overlaps(card, view)).toBe(want);
    expect(overlaps(view, card)).toBe(want);
  });
});
