// Notes that name the open note without linking to it, and the one-click link that fixes that.

import { extractLinks } from '../../base/markdown/links';
import { blankCode } from '../../base/markdown/code';
import { frontMatterFence } from '../../base/markdown/frontmatter';
import { resolveWikilink, type TreeNode } from '../../base/markdown/wikilinks';
import { lastSegment } from '../../base/model/paths';

/** How many exact hits are read and checked per scan. */
export const MENTION_CAP = 30;

export interface MentionRow {
  path: string;
  name: string;
}

export interface MentionsResult {
  rows: MentionRow[];
  totalCandidates: number;
}

export interface MentionServices {
  searchWorkspace(root: string, query: string): Promise<{ path: string; fuzzy: boolean }[]>;
  listHashes(root: string): Promise<{ path: string }[]>;
  readFile(path: string): Promise<string>;
}

const blank = (s: string) => s.replace(/[^\n]/g, ' ');

/**
 * The text with everything that is not prose blanked (offsets and line breaks kept): the front
 * matter, code, wikilinks and Markdown links and images. A title found there is not a mention.
 */
export function maskNonProse(text: string): string {
  const { fence } = frontMatterFence(text);
  let masked = blank(fence) + text.slice(fence.length);
  masked = blankCode(masked);
  masked = masked.replace(/\[\[[^\n]*?\]\]/g, blank);
  masked = masked.replace(/!?\[[^\]\n]*\]\([^)\n]*\)/g, blank);
  return masked;
}

function escapeRegExp(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** Whole-word, case-blind occurrences of `title` (letters, digits and "_" bound a word). */
function titlePattern(title: string): RegExp {
  return new RegExp(`(?<![\\p{L}\\p{N}_])${escapeRegExp(title)}(?![\\p{L}\\p{N}_])`, 'giu');
}

export function mentionsTitle(text: string, title: string): boolean {
  return titlePattern(title).test(maskNonProse(text));
}

export function noteName(path: string): string {
  return lastSegment(path).replace(/\.(md|markdown)$/i, '');
}

export async function findUnlinkedMentions(
  opts: { roots: string[]; openPath: string; openTitle: string; query: string; cap?: number },
  s: MentionServices,
): Promise<MentionsResult> {
  const cap = opts.cap ?? MENTION_CAP;
  const perRoot = await Promise.all(
    opts.roots.map((root) => Promise.all([s.searchWorkspace(root, opts.query), s.listHashes(root)])),
  );
  const exact: string[] = [];
  const seen = new Set<string>();
  const all = new Set<string>();
  for (const [hits, hashes] of perRoot) {
    for (const h of hits) if (!h.fuzzy && !seen.has(h.path)) (seen.add(h.path), exact.push(h.path));
    for (const h of hashes) all.add(h.path);
  }
  const resolution: TreeNode[] = [...all].map((path) => ({ name: lastSegment(path), path, is_dir: false }));
  const candidates = exact.slice(0, cap);
  const texts = await Promise.all(candidates.map((p) => s.readFile(p).catch(() => '')));
  const rows: MentionRow[] = [];
  candidates.forEach((path, i) => {
    const text = texts[i] ?? '';
    if (path === opts.openPath || !mentionsTitle(text, opts.openTitle)) return;
    const linksHere = extractLinks(text).some((name) => resolveWikilink(resolution, name) === opts.openPath);
    if (!linksHere) rows.push({ path, name: noteName(path) });
  });
  return { rows, totalCandidates: exact.length };
}

/** The text with the first plain mention of `title` turned into a wikilink; null when there is none. */
export function linkFirstMention(text: string, title: string): string | null {
  if (title.trim() === '') return null;
  const masked = maskNonProse(text);
  for (const m of masked.matchAll(titlePattern(title))) {
    const at = m.index;
    const lineStart = text.lastIndexOf('\n', at - 1) + 1;
    if (/^\s*#/.test(text.slice(lineStart, at + 1))) continue;
    const found = text.slice(at, at + m[0].length);
    const link = found === title ? `[[${title}]]` : `[[${title}|${found}]]`;
    return text.slice(0, at) + link + text.slice(at + m[0].length);
  }
  return null;
}
