// SEARCH/REPLACE edit blocks in the model's answers, and the prose around them.

export interface EditBlock {
  search: string;
  replace: string;
}

const SEARCH_LINE = /^<{3,}\s*SEARCH/;
const DIVIDER_LINE = /^={3,}/;
const REPLACE_LINE = /^>{3,}\s*REPLACE/;
const FENCE_LINE = /^\s*(`{3,}|~{3,})/;

interface Located extends EditBlock {
  /** First and one-past-last line of the whole block, markers included. */
  startLine: number;
  endLine: number;
}

/** Blanks every fenced region (fence lines included) with spaces, so offsets and line numbers stay. */
export function maskFences(text: string): string {
  const lines = text.split('\n');
  let fence: string | null = null;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!;
    const m = FENCE_LINE.exec(line);
    if (fence === null) {
      if (!m) continue;
      fence = m[1]![0]!;
    } else if (m && m[1]![0] === fence) {
      fence = null;
    }
    lines[i] = ' '.repeat(line.length);
  }
  return lines.join('\n');
}

/** Reads one block whose SEARCH line is `start`; null when it never closes. */
function readBlock(lines: string[], start: number): Located | null {
  let i = start + 1;
  const search: string[] = [];
  while (i < lines.length && !DIVIDER_LINE.test(lines[i]!)) search.push(lines[i++]!);
  if (i >= lines.length) return null;
  i++;
  const replace: string[] = [];
  while (i < lines.length && !REPLACE_LINE.test(lines[i]!)) replace.push(lines[i++]!);
  if (i >= lines.length) return null;
  return { search: search.join('\n'), replace: replace.join('\n'), startLine: start, endLine: i + 1 };
}

function locate(text: string, maskFenced: boolean): Located[] {
  const lines = text.split('\n');
  const scan = maskFenced ? maskFences(text).split('\n') : lines;
  const found: Located[] = [];
  for (let i = 0; i < scan.length; i++) {
    if (!SEARCH_LINE.test(scan[i]!)) continue;
    // The start is found in the masked text, but the block itself is read from the real text, so a
    // search text that holds a code fence keeps its divider and closing marker.
    const block = readBlock(lines, i);
    if (!block) break;
    found.push(block);
    i = block.endLine - 1;
  }
  return found;
}

const plain = (blocks: Located[]): EditBlock[] => blocks.map(({ search, replace }) => ({ search, replace }));

/** Edit blocks outside code fences. */
export const parseEditBlocks = (text: string): EditBlock[] => plain(locate(text, true));

/** Edit blocks anywhere, also inside fences (a model that wrapped its edit in a code block). */
export const parseEditBlocksBare = (text: string): EditBlock[] => plain(locate(text, false));

/** The answer without its edit blocks: gaps of more than one blank line closed, trimmed. */
export function stripEditBlocks(text: string, bare = false): string {
  const lines = text.split('\n');
  const blocks = locate(text, !bare);
  const kept: string[] = [];
  let at = 0;
  for (const b of blocks) {
    kept.push(...lines.slice(at, b.startLine));
    at = b.endLine;
  }
  kept.push(...lines.slice(at));
  return kept.join('\n').replace(/\n{3,}/g, '\n\n').trim();
}

const CHANGE_WORDS =
  /\b(change|edit|rewrite|reword|rephrase|replace|fix|correct|update|revise|improve|shorten|expand|add|insert|remove|delete)\b/i;

/** Whether the user's message asks for a change to the note (so a reply without blocks is looked at harder). */
export const asksForChange = (message: string): boolean => CHANGE_WORDS.test(message);
