// Where palette items come from. Each source may fail on its own; a failing one only removes
// its items.
import { files, noteIndex } from '../../base/bridge/clients';
import { readKey } from '../../state/settings/store';
import { STORAGE_KEYS } from '../../state/settings/keys';
import type { CommandListing } from '../../state/commands/registry';
import type { TrailEntry } from '../../state/workspace/session';
import { capturePhrase, parentFolderName, timePhrase, type PaletteItem } from './ranking';

export const RECENT_FILE_SLOTS = 8;
export const DEFAULT_REVIEW_DAYS = 14;
export const REVIEW_LIMIT = 12;
const DAY_MS = 86_400_000;

export type TabKind = 'note' | 'canvas' | 'other';

export type { TrailEntry };
export interface PaletteFile {
  path: string;
  name: string;
}

export interface PaletteActions {
  openPath: (path: string) => unknown;
  runCommand: (id: string) => unknown;
  // Absent until the sidebar's note search exists: no search row is offered then.
  searchNotes?: (query: string) => unknown;
}

function readJsonArray(key: string): unknown[] {
  try {
    const v: unknown = JSON.parse(readKey(key) ?? '[]');
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

export function trailItems(trail: readonly TrailEntry[], now: number, open: (path: string) => unknown): PaletteItem[] {
  const count = trail.length;
  return trail.map((t, position) => ({
    id: `trail:${t.path}`,
    label: t.name,
    section: 'trail' as const,
    hint: timePhrase(t.ts, now),
    recency: (count - position) / count,
    run: () => open(t.path),
    score: 0,
  }));
}

export function actionItems(commands: readonly CommandListing[], tab: TabKind, run: (id: string) => unknown): PaletteItem[] {
  return commands
    .filter((c) => (!c.canvasOnly || tab === 'canvas') && (!c.noteOnly || tab === 'note'))
    .map((c) => ({ id: `action:${c.id}`, label: c.label, section: 'actions' as const, run: () => run(c.id), score: 0 }));
}

export function fileItems(
  files: readonly PaletteFile[],
  trailPaths: ReadonlySet<string>,
  recent: readonly string[],
  open: (path: string) => unknown,
): PaletteItem[] {
  const recentSlots = recent.slice(0, RECENT_FILE_SLOTS);
  return files
    .filter((f) => !trailPaths.has(f.path))
    .map((f) => {
      const position = recentSlots.indexOf(f.path);
      return {
        id: `file:${f.path}`,
        label: f.name,
        section: position >= 0 ? ('recent' as const) : ('files' as const),
        hint: parentFolderName(f.path),
        recency: position >= 0 ? (RECENT_FILE_SLOTS - position) / RECENT_FILE_SLOTS : 0,
        run: () => open(f.path),
        score: 0,
      };
    });
}

// Library folders as stored, or the primary folder alone when the library is empty.
export function paletteRoots(): string[] {
  const library = readJsonArray(STORAGE_KEYS.library).filter((p): p is string => typeof p === 'string');
  if (library.length > 0) return library;
  const primary = readKey(STORAGE_KEYS.workspace);
  return primary ? [primary] : [];
}

export async function loadPaletteFiles(roots: readonly string[]): Promise<PaletteFile[]> {
  const seen = new Set<string>();
  const out: PaletteFile[] = [];
  const answers = await Promise.all(
    roots.map((root) =>
      files.paletteFiles(root).catch((e) => {
        console.error('Palette file list failed for', root, e);
        return [] as PaletteFile[];
      }),
    ),
  );
  for (const list of answers) {
    for (const f of list) {
      if (seen.has(f.path)) continue;
      seen.add(f.path);
      out.push(f);
    }
  }
  return out;
}

export async function loadReviewItems(
  now: number,
  reviewDays: number,
  open: (path: string) => unknown,
  removed: (path: string) => void,
): Promise<PaletteItem[]> {
  const rows = await noteIndex.reviewCandidates(now - reviewDays * DAY_MS, REVIEW_LIMIT);
  return rows.map((r) => ({
    id: `review:${r.path}`,
    label: r.name,
    section: 'review' as const,
    hint: capturePhrase(r.mtime, now),
    run: () => open(r.path),
    dismiss: async () => {
      await noteIndex.reviewDismiss(r.path);
      removed(r.path);
    },
    score: 0,
  }));
}

export function readTrail(): TrailEntry[] {
  return readJsonArray(STORAGE_KEYS.recentTrail).filter(
    (t): t is TrailEntry =>
      typeof t === 'object' && t !== null && typeof (t as TrailEntry).path === 'string' && typeof (t as TrailEntry).name === 'string',
  );
}

export function readRecentFiles(): string[] {
  return readJsonArray(STORAGE_KEYS.recentFiles).filter((p): p is string => typeof p === 'string');
}

export function searchItem(query: string, search: (q: string) => unknown): PaletteItem {
  return { id: 'search', label: `Search Notes For "${query}"`, section: 'search', run: () => search(query), score: 0 };
}
