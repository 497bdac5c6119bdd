// Where the picture a renderer drew last goes when its camera moves, so that a moving camera can
// move that picture instead of drawing a frame (see mapRenderer.ts).

/** A camera's place: its centre in sigma's framed graph coordinates, its zoom ratio and angle. */
export interface CameraPlace {
  x: number;
  y: number;
  ratio: number;
  angle: number;
}

/**
 * The CSS transform (origin at the top left) that moves a picture drawn with the camera at `drawn`
 * to where the camera at `now` would draw it, `toViewport` mapping a framed graph point to the
 * viewport under a camera; null when no such move exists (a rotation, a degenerate camera).
 */
export function pictureMove(
  drawn: CameraPlace,
  now: CameraPlace,
  toViewport: (point: { x: number; y: number }, camera: CameraPlace) => { x: number; y: number },
): string | null {
  if (drawn.angle !== now.angle || !(drawn.ratio > 0) || !(now.ratio > 0)) return null;
  const a0 = toViewport({ x: 0, y: 0 }, drawn);
  const b0 = toViewport({ x: 1, y: 1 }, drawn);
  const a1 = toViewport({ x: 0, y: 0 }, now);
  const b1 = toViewport({ x: 1, y: 1 }, now);
  const scale = (b1.x - a1.x) / (b0.x - a0.x);
  const tx = a1.x - scale * a0.x;
  const ty = a1.y - scale * a0.y;
  if (![scale, tx, ty].every(Number.isFinite) || scale <= 0) return null;
  return `matrix(${scale}, 0, 0, ${scale}, ${tx}, ${ty})`;
}
