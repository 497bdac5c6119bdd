// Palette items and their ranking. Pure: sources hand in items, the component shows the result.

export type Section = 'trail' | 'recent' | 'review' | 'files' | 'actions' | 'search';

export interface PaletteItem {
  id: string;
  label: string;
  section: Section;
  hint?: string;
  recency?: number; // 0..1
  run: () => unknown;
  dismiss?: () => unknown;
  score: number;
}

export const SECTION_ORDER: readonly Section[] = ['trail', 'recent', 'review', 'files', 'actions', 'search'];
export const SECTION_HEADINGS: Record<Section, string> = {
  trail: 'Recent trail',
  recent: 'Recent',
  review: 'Captured, not yet opened',
  files: 'Files',
  actions: 'Actions',
  search: 'Search',
};
const EMPTY_QUERY_SECTIONS: ReadonlySet<Section> = new Set(['trail', 'recent', 'review', 'actions']);

export const MAX_ITEMS = 50;
export const MAX_REVIEW_ITEMS = 12;
export const RECENCY_WEIGHT = 0.3;

const WORD_BREAKS = new Set([' ', '-', '_', '/', '.']);

// The query's characters in order inside the label; rewarded for a match at the start and for
// every match sitting at a word start.
export function labelScore(query: string, label: string): number {
  const q = query.toLowerCase();
  const l = label.toLowerCase();
  if (q.length === 0 || l.length === 0) return 0;
  const positions: number[] = [];
  let from = 0;
  for (const ch of q) {
    const at = l.indexOf(ch, from);
    if (at < 0) return 0;
    positions.push(at);
    from = at + ch.length;
  }
  let score = q.length / l.length;
  if (positions[0] === 0) score += 0.5;
  if (positions.every((p) => p === 0 || WORD_BREAKS.has(l.charAt(p - 1)))) score += 0.25;
  return score;
}

const collator = new Intl.Collator();

export function rankItems(items: readonly PaletteItem[], rawQuery: string): PaletteItem[] {
  const query = rawQuery.trim();
  if (query === '') {
    const out: PaletteItem[] = [];
    for (const section of SECTION_ORDER) {
      if (!EMPTY_QUERY_SECTIONS.has(section)) continue;
      const group = items
        .filter((i) => i.section === section)
        .sort((a, b) => (b.recency ?? 0) - (a.recency ?? 0))
        .slice(0, section === 'review' ? MAX_REVIEW_ITEMS : MAX_ITEMS);
      out.push(...group.map((i) => ({ ...i, score: 1 })));
    }
    return out;
  }
  return items
    .map((i) => ({ ...i, score: labelScore(query, i.label) }))
    .filter((i) => i.score > 0)
    .map((i) => ({ ...i, score: i.score + (i.recency ?? 0) * RECENCY_WEIGHT }))
    .sort((a, b) => b.score - a.score || collator.compare(a.label, b.label))
    .slice(0, MAX_ITEMS);
}

// Ranked items grouped for display, sections in their fixed order, empty ones left out.
export function groupBySection(items: readonly PaletteItem[]): { section: Section; heading: string; items: PaletteItem[] }[] {
  return SECTION_ORDER.map((section) => ({
    section,
    heading: SECTION_HEADINGS[section],
    items: items.filter((i) => i.section === section),
  })).filter((g) => g.items.length > 0);
}

// ---- hints

const MINUTE_MS = 60_000;

function startOfDay(t: number): number {
  const d = new Date(t);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

// Whole calendar days between two local midnights (daylight-saving days count as one).
function dayDifference(earlier: number, later: number): number {
  return Math.round((startOfDay(later) - startOfDay(earlier)) / 86_400_000);
}

export function timePhrase(ts: number, now: number): string {
  const m = Math.max(0, (now - ts) / MINUTE_MS);
  if (m < 1) return 'just now';
  if (m < 10) return 'you were here a few minutes ago';
  if (m < 60) return `you were here about ${Math.round(m)} minutes ago`;
  const days = dayDifference(ts, now);
  if (days <= 0) return 'you were here earlier today';
  if (days === 1) return 'you were here yesterday';
  return 'you were here earlier';
}

export function capturePhrase(t: number, now: number, locale?: string): string {
  const d = dayDifference(t, now);
  if (d <= 0) return 'captured today';
  if (d === 1) return 'captured yesterday';
  if (d <= 6) return `captured ${new Date(t).toLocaleDateString(locale, { weekday: 'long' })}`;
  if (d <= 13) return 'captured last week';
  return `captured on ${new Date(t).toLocaleDateString(locale, { day: 'numeric', month: 'long' })}`;
}

// The folder a file sits in, for the hint of a file row.
export function parentFolderName(path: string): string | undefined {
  const parts = path.split(/[\\/]/).filter((p) => p !== '');
  return parts.length >= 2 ? parts[parts.length - 2] : undefined;
}
