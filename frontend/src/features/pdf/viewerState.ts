// The PDF viewer's view rules that need no page: scale steps, fitting and page navigation.

export const MIN_SCALE = 0.5;
export const MAX_SCALE = 4;
export const SCALE_STEP = 0.2;
export const FIT_MARGIN_PX = 32;
export const DEFAULT_VIEW_WIDTH_PX = 800;
export const RENDER_MARGIN_PX = 400;
export const RENDER_THRESHOLDS = [0, 0.1, 0.5, 1];
export const MAX_PARALLEL_RENDERS = 2;
export const MAX_CANVAS_PIXELS = 8_000_000;
export const MIN_OUTPUT_SCALE = 0.1;
export const THUMB_WIDTH_PX = 140;
export const THUMB_MARGIN_PX = 200;
export const TEXT_READ_BATCH = 10;
export const TEXT_READ_PAUSE_MS = 20;
export const GO_TO_CHECKS = 100;
export const GO_TO_CHECK_MS = 30;
export const FLASH_MS = 1600;
export const MIN_AREA_PX = 8;
export const PILL_INSET_PX = 8;
export const PILL_MAX_FROM_RIGHT_PX = 160;

export type FitMode = 'width' | 'page' | 'none';
export type Sidebar = 'none' | 'outline' | 'thumbs' | 'annots';

export const VIEWER_TEXT = {
  openFailed: 'This PDF could not be opened. It may be corrupt or password protected.',
  loadingOutline: 'Loading outline...',
  noOutline: 'No bookmarks in this document.',
  noMatches: 'No matches',
  spanTwoPages: 'Highlights cannot span two pages yet. Select within one page.',
  addHighlightTip: 'Add Highlight (H)',
  noHighlights: 'No highlights yet. Select text on a page to add one.',
  notFound: 'Not Found in Document',
  deleteQuestion: 'Delete this highlight?',
  leftover: 'Annotations for a previous file name were found nearby. Rename that note to match this PDF to see them.',
  areaTool: 'Area Highlight: drag a rectangle over a figure or diagram',
  undo: 'Undo Annotation (Ctrl+Z)',
  redo: 'Redo Annotation (Ctrl+Shift+Z)',
  find: 'Find in Document (Ctrl+F)',
} as const;

export function clampScale(scale: number): number {
  return Math.min(MAX_SCALE, Math.max(MIN_SCALE, Math.round(scale * 100) / 100));
}

export function fitWidthScale(viewWidth: number, pageWidth: number): number {
  const width = viewWidth > 0 ? viewWidth : DEFAULT_VIEW_WIDTH_PX;
  return clampScale((width - FIT_MARGIN_PX) / pageWidth);
}

export function fitPageScale(viewWidth: number, viewHeight: number, pageWidth: number, pageHeight: number): number {
  return clampScale(Math.min((viewWidth - FIT_MARGIN_PX) / pageWidth, (viewHeight - FIT_MARGIN_PX) / pageHeight));
}

/** The canvas's pixels per CSS pixel: the screen's, but never above the pixel budget. */
export function outputScale(devicePixelRatio: number, width: number, height: number): number {
  const cap = Math.sqrt(MAX_CANVAS_PIXELS / Math.max(1, width * height));
  return Math.max(MIN_OUTPUT_SCALE, Math.min(devicePixelRatio || 1, cap));
}

/** The page field's Enter: a number clamped to the document, or null for text that is none. */
export function typedPage(text: string, pageCount: number): number | null {
  const n = Number.parseInt(text.trim(), 10);
  if (!Number.isFinite(n)) return null;
  return Math.min(Math.max(1, n), Math.max(1, pageCount));
}

/** The page with the largest visible share (the lowest number on a tie). */
export function mostVisiblePage(ratios: ReadonlyMap<number, number>, fallback: number): number {
  let best = fallback;
  let share = 0;
  for (const [page, ratio] of [...ratios].sort((a, b) => a[0] - b[0])) {
    if (ratio > share) {
      best = page;
      share = ratio;
    }
  }
  return best;
}
