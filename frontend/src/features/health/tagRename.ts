// Renaming or merging a tag across notes: '#tag' in the body and both forms of the front
// matter's "tags:" list, with the note's line endings and everything else left as written.

import { blankCode } from '../../base/markdown/code';
import { frontMatterFence } from '../../base/markdown/frontmatter';

// The body tag rule of the indexer, so exactly the tags the index knows are renamed.
const BODY_TAG = /(?<![\w#/])#([A-Za-z][A-Za-z0-9_/-]*)/g;

export interface TagRenameResult {
  scanned: number;
  changed: number;
  failed: { path: string; error: string }[];
}

function renamedTag(tag: string, old: string, next: string, nested: boolean): string | null {
  const t = tag.toLowerCase();
  const o = old.toLowerCase();
  if (t === o || (nested && t.startsWith(o + '/'))) return next + tag.slice(old.length);
  return null;
}

function splitQuote(item: string): { quote: string; inner: string } {
  const m = /^(["'])(.*)\1$/.exec(item);
  return m ? { quote: m[1]!, inner: m[2]! } : { quote: '', inner: item };
}

/** Renames the items of one list; `null` when nothing matched. */
function renameItems(items: string[], old: string, next: string, nested: boolean): { item: string; inner: string }[] | null {
  let changed = false;
  const out: { item: string; inner: string }[] = [];
  let seenNew = false;
  for (const raw of items) {
    const { quote, inner } = splitQuote(raw);
    const renamed = renamedTag(inner, old, next, nested);
    const value = renamed ?? inner;
    if (renamed !== null) changed = true;
    if (value.toLowerCase() === next.toLowerCase()) {
      if (seenNew) {
        changed = true;
        continue;
      }
      seenNew = true;
    }
    out.push({ item: renamed === null ? raw : quote + renamed + quote, inner: value });
  }
  return changed ? out : null;
}

function renameFrontMatter(fm: string, old: string, next: string, nested: boolean): string {
  const eol = fm.includes('\r\n') ? '\r\n' : '\n';
  const lines = fm.split('\n');
  const bare = (l: string) => l.replace(/\r$/, '');
  const flowAt = lines.findIndex((l) => /^tags:\s*\[.*\]/.test(bare(l)));
  if (flowAt >= 0) {
    const line = lines[flowAt]!;
    const m = /^(tags:\s*)\[(.*?)\](.*)$/s.exec(line)!;
    const items = m[2]!.split(',').map((s) => s.trim()).filter((s) => s !== '');
    const renamed = renameItems(items, old, next, nested);
    if (renamed) lines[flowAt] = `${m[1]}[${renamed.map((r) => r.item).join(', ')}]${m[3]}`;
  }
  for (let i = 0; i < lines.length; i++) {
    if (!/^tags:\s*$/.test(bare(lines[i]!))) continue;
    let end = i + 1;
    const items: { prefix: string; item: string; cr: string }[] = [];
    for (; end < lines.length; end++) {
      const m = /^(\s*-\s)(.*?)(\r?)$/.exec(lines[end]!);
      if (!m) break;
      items.push({ prefix: m[1]!, item: m[2]!.trim(), cr: m[3]! });
    }
    const renamed = renameItems(items.map((x) => x.item), old, next, nested);
    if (renamed) {
      const prefix = items[0]?.prefix ?? '- ';
      const cr = eol === '\r\n' ? '\r' : '';
      const rewritten = renamed.map((r, k) => (items[k]?.prefix ?? prefix) + r.inner + cr);
      lines.splice(i + 1, items.length, ...rewritten);
    }
    break;
  }
  return lines.join('\n');
}

export function renameTagInNote(text: string, old: string, next: string, nested: boolean): { changed: boolean; content: string } {
  if (old === '' || next === '' || old.toLowerCase() === next.toLowerCase()) return { changed: false, content: text };
  const { fence, body } = frontMatterFence(text);
  const scanned = blankCode(body);
  let newBody = '';
  let last = 0;
  for (const m of scanned.matchAll(BODY_TAG)) {
    const renamed = renamedTag(m[1]!, old, next, nested);
    if (renamed === null) continue;
    newBody += body.slice(last, m.index + 1) + renamed;
    last = m.index + 1 + m[1]!.length;
  }
  newBody += body.slice(last);
  const newFence = fence === '' ? '' : renameFrontMatter(fence, old, next, nested);
  const content = newFence + newBody;
  return { changed: content !== text, content };
}

/**
 * The notes a confirmed rename visits: those the dialog counted, and any the index knows of now.
 * The index may lag an edit made a moment before (the note is being re-indexed), so a note the
 * dialog counted is never dropped because the fresh look missed it; a visited note without the
 * tag is left unchanged.
 */
export function notesToRename(counted: string[], fresh: string[]): string[] {
  return [...new Set([...counted, ...fresh])];
}

export async function renameTagEverywhere(
  old: string,
  next: string,
  options: { nested: boolean },
  deps: { affectedPaths(): Promise<string[]> | string[]; editNote(path: string, rewrite: (text: string) => string): Promise<'changed' | 'unchanged'> },
): Promise<TagRenameResult> {
  const result: TagRenameResult = { scanned: 0, changed: 0, failed: [] };
  if (old === '' || next === '' || old.toLowerCase() === next.toLowerCase()) return result;
  for (const path of await deps.affectedPaths()) {
    result.scanned++;
    try {
      const outcome = await deps.editNote(path, (text) => renameTagInNote(text, old, next, options.nested).content);
      if (outcome === 'changed') result.changed++;
    } catch (e) {
      result.failed.push({ path, error: e instanceof Error ? e.message : String(e) });
    }
  }
  return result;
}

const count = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

export function tagRenameSummary(o: { oldTag: string; newTag: string; changed: number; openNotes: number; failed: number }): string {
  const disk = Math.max(0, o.changed - o.openNotes);
  const where =
    o.openNotes === 0
      ? count(o.changed, 'note')
      : disk === 0
        ? count(o.openNotes, 'open note')
        : `${count(disk, 'file')}, ${count(o.openNotes, 'open note')}`;
  const lines = [`Renamed #${o.oldTag} to #${o.newTag} in ${where}.`];
  if (o.openNotes > 0) lines.push('Open notes were edited in place; save them to keep the change.');
  if (o.failed > 0) lines.push(`${count(o.failed, 'note')} could not be updated (open or changed on disk).`);
  return lines.join('\n');
}

export const TAG_NAME_RULE = 'Use letters, digits, - _ / only, starting with a letter.';
export const TAG_NAME_SAME = 'Enter a different tag name.';

/** Why a new tag name cannot be used, or null when it can. */
export function newTagProblem(name: string, old: string): string | null {
  const t = name.trim();
  if (!/^[A-Za-z][A-Za-z0-9_/-]*$/.test(t)) return TAG_NAME_RULE;
  if (t.toLowerCase() === old.toLowerCase()) return TAG_NAME_SAME;
  return null;
}

export function affectedCountText(n: number): string {
  return `${n === 0 ? 'No notes' : count(n, 'note')} use this tag.`;
}
