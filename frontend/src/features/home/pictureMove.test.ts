import { describe, expect, it } from 'vitest';
import { pictureMove, type CameraPlace } from './pictureMove';

// Sigma's mapping of a framed graph point to the viewport, for a 1280 × 800 box: the camera's
// centre in the middle, the ratio shrinking what it sees, y pointing up in the graph.
const toViewport = (p: { x: number; y: number }, c: CameraPlace) => ({
  x: 640 + ((p.x - c.x) * 800) / c.ratio,
  y: 400 - ((p.y - c.y) * 800) / c.ratio,
});
const at = (x: number, y: number, ratio: number, angle = 0): CameraPlace => ({ x, y, ratio, angle });

// Where a CSS `matrix(a, 0, 0, d, e, f)` with its origin at the top left puts a point.
function apply(transform: string, p: { x: number; y: number }) {
  const [a, , , d, e, f] = transform.match(/matrix\((.*)\)/)![1]!.split(',').map(Number) as number[];
  return { x: a! * p.x + e!, y: d! * p.y + f! };
}

describe('moving the picture drawn last with the camera', () => {
  it.each([
    ['a pan', at(0.5, 0.5, 1), at(0.62, 0.41, 1)],
    ['a zoom in', at(0.5, 0.5, 1), at(0.5, 0.5, 0.4)],
    ['a zoom out about another point', at(0.3, 0.7, 0.5), at(0.45, 0.2, 2.5)],
  ])('%s puts every drawn point where the camera now draws it', (_name, drawn, now) => {
    const move = pictureMove(drawn, now, toViewport);
    expect(move).not.toBeNull();
    for (const g of [{ x: 0, y: 0 }, { x: 0.5, y: 0.5 }, { x: 1, y: 0.25 }, { x: -0.3, y: 1.4 }]) {
      const moved = apply(move!, toViewport(g, drawn));
      const there = toViewport(g, now);
      expect(moved.x).toBeCloseTo(there.x, 6);
      expect(moved.y).toBeCloseTo(there.y, 6);
    }
  });

  it('leaves a still camera where it was', () => {
    expect(pictureMove(at(0.5, 0.5, 1), at(0.5, 0.5, 1), toViewport)).toBe('matrix(1, 0, 0, 1, 0, 0)');
  });

  it.each([
    ['a turned camera', at(0.5, 0.5, 1), at(0.5, 0.5, 1, 0.3)],
    ['a camera of no size', at(0.5, 0.5, 0), at(0.5, 0.5, 1)],
  ])('gives no move for %s (the frame is drawn instead)', (_name, drawn, now) => {
    expect(pictureMove(drawn, now, toViewport)).toBeNull();
  });
});
