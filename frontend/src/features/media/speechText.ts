// Turning a note into what a voice reads: normalising symbols and dates into words, cutting
// text into sentences, and grouping sentences into the chunks sent to synthesis.

/** A sentence longer than this is cut at its last space before the limit. */
export const MAX_SENTENCE_CHARS = 1500;
/** Chunk size when the voice is fast enough (and always for audio export). */
export const CHUNK_CAP_CHARS = 450;

const MONTHS = [
  'January', 'February', 'March', 'April', 'May', 'June',
  'July', 'August', 'September', 'October', 'November', 'December',
];

function ordinal(day: number): string {
  const teen = day % 100 >= 11 && day % 100 <= 13;
  const suffix = teen ? 'th' : (['th', 'st', 'nd', 'rd'][day % 10] ?? 'th');
  return `${day}${suffix}`;
}

// A date stands alone: no letter, digit or hyphen touches it on either side.
const DATE = /(?<![\p{L}\p{N}-])(\d{4})-(\d{2})-(\d{2})(?![\p{L}\p{N}-])/gu;
const TITLE_DOT = /\b(Mr|Mrs|Ms|Mx|Dr|Prof)\.(?=\s+\p{Lu})/gu;

/** Rewrites text so a voice reads it naturally: dates, arrows, quotes, brackets and stray symbols. */
export function normalizeForSpeech(input: string): string {
  let s = input.replace(DATE, (whole, y: string, m: string, d: string) => {
    const month = Number(m);
    const day = Number(d);
    if (month < 1 || month > 12 || day < 1 || day > 31) return whole;
    return `the ${ordinal(day)} of ${MONTHS[month - 1]} ${y}`;
  });
  s = s.replace(/(?<=\s)(?:->|\u2192)(?=\s)/g, 'to');
  s = s.replace(/(?<=\s)--(?=\s)/g, ', ');
  s = s.replace(/[\u2018\u2019\u201A\u201B\u2032]/g, "'");
  s = s.replace(/[\u201C\u201D\u201E\u201F\u2033]/g, '"');
  s = s.replace(/[([{\u2012\u2013\u2014\u2015\u2026)\]}]/g, ', ');
  s = s.replace(/[^\p{L}\p{N}\s.,!?;:'"$\-%&@+=#]/gu, ' ');
  s = s.replace(/\s+/g, ' ');
  s = s.replace(/ +(?=[.,!?;:])/g, '');
  s = s.replace(/,+/g, ',');
  s = s.replace(/,(?=[.!?;:])/g, '');
  s = s.replace(/^[,;: ]+|[,;: ]+$/g, '');
  s = s.replace(TITLE_DOT, '$1');
  return s;
}

// prettier-ignore
const ABBREVIATIONS = new Set([
  'mr', 'mrs', 'ms', 'mx', 'dr', 'prof', 'st', 'sr', 'jr', 'mt', 'rev', 'capt', 'sgt', 'lt', 'col',
  'gen', 'hon', 'pres', 'gov', 'sen', 'rep', 'vs', 'etc', 'eg', 'ie', 'no', 'fig', 'vol', 'pp',
  'dept', 'est', 'al', 'inc', 'ltd', 'co', 'corp', 'approx', 'apt', 'dist', 'jan', 'feb', 'mar',
  'apr', 'jun', 'jul', 'aug', 'sep', 'sept', 'oct', 'nov', 'dec',
]);

/** Whether a single "." after this word is part of it rather than the end of a sentence. */
function keepsDot(word: string): boolean {
  const bare = word.replace(/^[^\p{L}\p{N}]+/u, '');
  if (ABBREVIATIONS.has(bare.toLowerCase())) return true;
  if (/^\p{L}$/u.test(bare)) return true;
  return /^(?:\p{L}\.)+\p{L}$/u.test(bare);
}

function cutLong(sentence: string): string[] {
  const parts: string[] = [];
  let rest = sentence;
  while (rest.length > MAX_SENTENCE_CHARS) {
    const space = rest.lastIndexOf(' ', MAX_SENTENCE_CHARS);
    const at = space > 0 ? space : MAX_SENTENCE_CHARS;
    parts.push(rest.slice(0, at).trim());
    rest = rest.slice(at).trim();
  }
  if (rest) parts.push(rest);
  return parts;
}

/** Cuts text after each run of ".", "!" or "?" that ends a sentence. */
export function splitSentences(text: string): string[] {
  const out: string[] = [];
  const end = /[.!?]+(?=\s)/g;
  let start = 0;
  for (let m = end.exec(text); m; m = end.exec(text)) {
    if (m[0] === '.') {
      const before = text.slice(start, m.index);
      const word = before.slice(before.search(/\S+$/));
      if (before.trim() && keepsDot(word)) continue;
    }
    const sentence = text.slice(start, m.index + m[0].length).trim();
    if (sentence) out.push(...cutLong(sentence));
    start = m.index + m[0].length;
  }
  const tail = text.slice(start).trim();
  if (tail) out.push(...cutLong(tail));
  return out;
}

/** The text of a block as it is read: normalised, with a closing mark. */
export function speakableBlockText(text: string): string {
  const normal = normalizeForSpeech(text);
  if (!normal) return '';
  return /[.!?:]$/.test(normal) ? normal : `${normal}.`;
}

export interface SpeechChunks {
  chunks: string[];
  /** The block number of each chunk. */
  blocks: number[];
}

/**
 * Groups the sentences of each block into chunks of at most `cap` characters (0: one sentence
 * each). The first sentence of the first block with text is a chunk of its own, so playback
 * starts after one short synthesis. Chunks never span blocks.
 */
export function chunkBlocks(blocks: readonly { block: number; text: string }[], cap: number): SpeechChunks {
  const result: SpeechChunks = { chunks: [], blocks: [] };
  let first = true;
  for (const { block, text } of blocks) {
    const sentences = splitSentences(speakableBlockText(text));
    if (sentences.length === 0) continue;
    let current = '';
    const flush = () => {
      if (current) {
        result.chunks.push(current);
        result.blocks.push(block);
      }
      current = '';
    };
    for (const sentence of sentences) {
      if (first) {
        current = sentence;
        flush();
        first = false;
        continue;
      }
      if (current && cap > 0 && current.length + 1 + sentence.length <= cap) current += ` ${sentence}`;
      else {
        flush();
        current = sentence;
      }
    }
    flush();
  }
  return result;
}

// ---- Blocks of rendered HTML ------------------------------------------------------------------

export const TTS_BLOCK_ATTR = 'data-tts-block';
export const TTS_BLOCK_CLASS = 'tts-element';

const HEADING_OR_PARAGRAPH = /^(H[1-6]|P)$/;
// What a list item's own text leaves out; these follow as blocks of their own.
const LIST_ITEM_NESTED = new Set(['UL', 'OL', 'BLOCKQUOTE', 'TABLE', 'PRE', 'DIV', 'P', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6']);
const SKIPPED = new Set(['PRE', 'HR', 'IMG', 'SCRIPT', 'STYLE', 'TEMPLATE']);

/** Text of an element with line breaks read as ". ", leaving out the children `skip` names. */
function blockText(el: Element, skip: ReadonlySet<string> | null = null): string {
  let out = '';
  const walk = (node: Node) => {
    for (const child of Array.from(node.childNodes)) {
      if (child.nodeType === 3) out += child.nodeValue ?? '';
      else if (child.nodeType === 1) {
        const tag = (child as Element).tagName;
        if (tag === 'BR') out += '. ';
        else if (skip?.has(tag) || tag === 'SCRIPT' || tag === 'STYLE') continue;
        else walk(child);
      }
    }
  };
  walk(el);
  return out.replace(/\s+/g, ' ').trim();
}

/**
 * Finds the blocks of a rendered note in reading order and marks each element with its block
 * number, so a click on the page can find where to start reading.
 */
export function markSpeechBlocks(container: Element): { block: number; text: string }[] {
  for (const old of Array.from(container.querySelectorAll(`[${TTS_BLOCK_ATTR}]`))) {
    old.removeAttribute(TTS_BLOCK_ATTR);
    old.classList.remove(TTS_BLOCK_CLASS);
  }
  const blocks: { block: number; text: string }[] = [];
  const add = (el: Element, text: string) => {
    if (!text) return;
    el.setAttribute(TTS_BLOCK_ATTR, String(blocks.length));
    el.classList.add(TTS_BLOCK_CLASS);
    blocks.push({ block: blocks.length, text });
  };
  const visit = (el: Element) => {
    const tag = el.tagName;
    if (SKIPPED.has(tag)) return;
    if (HEADING_OR_PARAGRAPH.test(tag)) return add(el, blockText(el));
    if (tag === 'LI') {
      add(el, blockText(el, LIST_ITEM_NESTED));
      for (const child of Array.from(el.children)) if (LIST_ITEM_NESTED.has(child.tagName)) visit(child);
      return;
    }
    if (tag === 'TR') {
      const cells = Array.from(el.children)
        .filter((c) => c.tagName === 'TD' || c.tagName === 'TH')
        .map((c) => blockText(c))
        .filter((t) => t !== '');
      return add(el, cells.join(', '));
    }
    if (tag === 'BLOCKQUOTE') {
      const hasBlocks = Array.from(el.children).some((c) => HEADING_OR_PARAGRAPH.test(c.tagName));
      if (!hasBlocks) return add(el, blockText(el));
    }
    for (const child of Array.from(el.children)) visit(child);
  };
  for (const child of Array.from(container.children)) visit(child);
  return blocks;
}

/** The chunks of a rendered, sanitised note, with the block each one belongs to. */
export function splitForSpeech(html: string, cap: number): SpeechChunks {
  const doc = new DOMParser().parseFromString(`<body>${html}</body>`, 'text/html');
  return chunkBlocks(markSpeechBlocks(doc.body), cap);
}

/** The chunks of a narration script: paragraphs at blank lines, read like blocks. */
export function scriptChunks(script: string, cap = CHUNK_CAP_CHARS): string[] {
  const paragraphs = script
    .split(/\n\s*\n/)
    .map((p) => p.trim())
    .filter((p) => p !== '')
    .map((text, block) => ({ block, text }));
  return chunkBlocks(paragraphs, cap).chunks;
}

// ---- Answers of the assistant, spoken while they stream --------------------------------------

/** Markdown reduced to the words a listener needs. */
export function stripMarkdownForSpeech(markdown: string): string {
  return markdown
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/`+([^`]*)`+/g, '$1')
    .replace(/(\*\*|__)(.*?)\1/g, '$2')
    .replace(/(\*|_)(.*?)\1/g, '$2')
    .replace(/^\s{0,3}#{1,6}\s+/gm, '')
    .replace(/^\s*>\s?/gm, '')
    .replace(/^\s*(?:[-*+]|\d+[.)])\s+/gm, '')
    .replace(/^\s*(?:[-*_]\s*){3,}$/gm, '')
    .replace(/\n/g, ' ')
    .replace(/\s+/g, ' ');
}

/**
 * Takes the complete sentences from text not yet spoken: everything up to the last sentence end
 * that is followed by whitespace and more text. Returns the sentences and how much was consumed.
 */
export function takeCompleteSentences(unspoken: string): { sentences: string[]; consumed: number } {
  let consumed = 0;
  const end = /[.!?]+(\s+)(?=\S)/g;
  for (let m = end.exec(unspoken); m; m = end.exec(unspoken)) consumed = m.index + m[0].length;
  if (consumed === 0) return { sentences: [], consumed: 0 };
  const sentences = splitSentences(unspoken.slice(0, consumed))
    .map((s) => s.trim())
    .filter((s) => s !== '');
  return { sentences, consumed };
}
