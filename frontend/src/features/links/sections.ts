// Which sections of the Links panel are collapsed. Two components share the stored object, so
// each toggle reads it again first and flips only its own key.

export const LINKS_SECTIONS_KEY = 'vellumly-links-sections';

function stored(): Record<string, boolean> {
  try {
    const v: unknown = JSON.parse(localStorage.getItem(LINKS_SECTIONS_KEY) ?? '{}');
    return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, boolean>) : {};
  } catch {
    return {};
  }
}

export function isCollapsed(key: string): boolean {
  return stored()[key] === true;
}

export function toggleCollapsed(key: string): boolean {
  const next = { ...stored() };
  if (next[key]) delete next[key];
  else next[key] = true;
  try {
    localStorage.setItem(LINKS_SECTIONS_KEY, JSON.stringify(next));
  } catch {
    // Collapsing still works for this run.
  }
  return next[key] === true;
}
