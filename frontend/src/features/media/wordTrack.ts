// Following the voice word by word: which spoken word is sounding at a moment of the clip, and
// where that word sits in the rendered block, so the page can mark it without touching the text.

/** A spoken word: [start, end) in the chunk text (UTF-16) and the millisecond its sound starts. */
export type WordSpan = readonly [start: number, end: number, ms: number];

/** Letters and digits skipped over before a spoken word counts as not found in the block. */
export const MAX_WORD_GAP = 80;

/** The index of the word sounding at `ms` (the last one started), or -1 before the first. */
export function wordAt(words: readonly WordSpan[], ms: number): number {
  let lo = 0;
  let hi = words.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if ((words[mid] as WordSpan)[2] <= ms) lo = mid + 1;
    else hi = mid;
  }
  return lo - 1;
}

const WORD_CHAR = /[\p{L}\p{N}]/u;

/**
 * A block's text reduced to its lower-cased letters and digits, with where each came from: the
 * chunk a voice speaks was normalised (symbols, quotes, dates) so its words are found in the
 * block by their letters alone.
 */
export interface KeyedText {
  keys: string;
  at: number[];
}

export function keyText(text: string): KeyedText {
  let keys = '';
  const at: number[] = [];
  for (let i = 0; i < text.length; ) {
    const cp = text.codePointAt(i) as number;
    const ch = String.fromCodePoint(cp);
    if (WORD_CHAR.test(ch)) {
      const lower = ch.toLowerCase();
      // A letter whose lower case is longer keeps its own form, so keys and `at` stay in step.
      const key = lower.length === ch.length ? lower : ch;
      for (let k = 0; k < key.length; k++) at.push(i + k);
      keys += key;
    }
    i += ch.length;
  }
  return { keys, at };
}

function keyOf(word: string): string {
  return keyText(word).keys;
}

/**
 * Where each spoken word of `chunk` sits in the block text (`[start, end)`, or null for a word
 * that is not found near where reading stands, like a date spoken as words), searching forward
 * from key position `from`. `next` is the key position after the last word found.
 */
export function locateWords(
  block: KeyedText,
  chunk: string,
  words: readonly WordSpan[],
  from = 0,
): { spans: ([number, number] | null)[]; next: number } {
  const spans: ([number, number] | null)[] = [];
  let cursor = from;
  for (const [start, end] of words) {
    const key = keyOf(chunk.slice(start, end));
    const found = key ? block.keys.indexOf(key, cursor) : -1;
    if (found < 0 || found - cursor > MAX_WORD_GAP) {
      spans.push(null);
      continue;
    }
    const last = found + key.length - 1;
    spans.push([block.at[found] as number, (block.at[last] as number) + 1]);
    cursor = found + key.length;
  }
  return { spans, next: cursor };
}

/** A DOM range over `[start, end)` of `element`'s text content, or null when out of it. */
export function textRange(element: Node, start: number, end: number): Range | null {
  const doc = element.ownerDocument ?? (element as Document);
  const walker = doc.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  const range = doc.createRange();
  let seen = 0;
  let started = false;
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const length = (node as Text).data.length;
    if (!started && start < seen + length) {
      range.setStart(node, start - seen);
      started = true;
    }
    if (started && end <= seen + length) {
      range.setEnd(node, end - seen);
      return range;
    }
    seen += length;
  }
  return null;
}
