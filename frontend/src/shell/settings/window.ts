// The Settings window's pure parts: sections, rail keys and the stored size.
export const SETTINGS_SECTIONS = [
  { id: 'general', label: 'General' },
  { id: 'voicetyping', label: 'Dictation' },
  { id: 'readaloud', label: 'Read Aloud' },
  { id: 'assistant', label: 'AI Assistant' },
  { id: 'sync', label: 'Sync' },
  { id: 'knowledgehealth', label: 'Knowledge Health' },
  { id: 'studiotemplates', label: 'Studio Templates' },
  { id: 'hotkeys', label: 'Keyboard Shortcuts' },
  { id: 'panels', label: 'Panels' },
] as const;
export type SectionId = (typeof SETTINGS_SECTIONS)[number]['id'];

export function initialSection(requested: string | null | undefined): SectionId {
  return SETTINGS_SECTIONS.some((s) => s.id === requested) ? (requested as SectionId) : 'general';
}

// ArrowDown/ArrowUp wrap; Home/End jump. Any other key: null (not ours).
export function railTarget(current: number, key: string, count = SETTINGS_SECTIONS.length): number | null {
  switch (key) {
    case 'ArrowDown':
      return (current + 1) % count;
    case 'ArrowUp':
      return (current - 1 + count) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}

export const MIN_SETTINGS_WIDTH = 640;
export const MIN_SETTINGS_HEIGHT = 480;
export const MAX_WIDTH_SHARE = 0.98;
export const MAX_HEIGHT_SHARE = 0.96;

export interface Size {
  w: number;
  h: number;
}

export function clampSize(size: Size, viewport: Size): Size {
  const maxW = viewport.w * MAX_WIDTH_SHARE;
  const maxH = viewport.h * MAX_HEIGHT_SHARE;
  return {
    w: Math.max(MIN_SETTINGS_WIDTH, Math.min(maxW, size.w)),
    h: Math.max(MIN_SETTINGS_HEIGHT, Math.min(maxH, size.h)),
  };
}

// The grip resizes symmetrically around the centre: twice the pointer's movement.
export function draggedSize(start: Size, dx: number, dy: number, viewport: Size): Size {
  return clampSize({ w: start.w + 2 * dx, h: start.h + 2 * dy }, viewport);
}

export function parseStoredSize(raw: string | null): Size | null {
  if (raw === null) return null;
  try {
    const v = JSON.parse(raw) as { w?: unknown; h?: unknown };
    if (typeof v?.w === 'number' && typeof v?.h === 'number' && Number.isFinite(v.w) && Number.isFinite(v.h)) return { w: v.w, h: v.h };
  } catch {
    // an unreadable size is ignored
  }
  return null;
}
