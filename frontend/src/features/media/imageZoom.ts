// Zoom rules of the image preview.
export const ZOOM_MIN = 0.1;
export const ZOOM_MAX = 8;
export const ZOOM_STEP = 0.25;
export const FIT_MARGIN_PX = 32;

export const clampZoom = (z: number) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z));

export function stepZoom(zoom: number, direction: 1 | -1): number {
  return clampZoom(Math.round((zoom + direction * ZOOM_STEP) * 100) / 100);
}

/** Width and height as drawn after a rotation (90° and 270° swap them). */
export function rotatedSize(w: number, h: number, rotation: number): { w: number; h: number } {
  return rotation % 180 === 0 ? { w, h } : { w: h, h: w };
}

export function fitWidth(viewW: number, imageW: number): number {
  return imageW > 0 ? clampZoom((viewW - FIT_MARGIN_PX) / imageW) : 1;
}

export function fitPage(viewW: number, viewH: number, imageW: number, imageH: number): number {
  if (imageW <= 0 || imageH <= 0) return 1;
  return clampZoom(Math.min((viewW - FIT_MARGIN_PX) / imageW, (viewH - FIT_MARGIN_PX) / imageH));
}
