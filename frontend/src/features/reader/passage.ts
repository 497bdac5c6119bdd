// Finds a quoted passage of a note's source in its rendered text, so a citation can be shown
// where it stands. The match forgives what rendering changes: whitespace, emphasis and code
// markers, table bars, line prefixes and link or image syntax.

const DROPPED = /[*_`~|]/;

export const PASSAGE_NOT_FOUND = 'Could not find this passage; it may have changed since it was indexed.';
export const CITATION_HIGHLIGHT_MS = 2500;

/** The quote as it reads once rendered, in the same form the page text is compared in. */
export function normaliseQuote(quote: string): string {
  const lines = quote
    .replace(/!\[[^\]]*\]\([^)]*\)/g, ' ')
    .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
    .split(/\r?\n/)
    .map((line) => line.replace(/^\s*(?:#{1,6}\s+|>\s?|[-*+]\s+(?:\[[ xX]\]\s+)?|\d+[.)]\s+)*/, ''));
  return squeeze(lines.join(' ')).text;
}

interface Squeezed {
  text: string;
  /** For each character of text, its index in the input. */
  map: number[];
}

function squeeze(input: string): Squeezed {
  let text = '';
  const map: number[] = [];
  let space = true;
  for (let i = 0; i < input.length; i++) {
    const c = input[i] as string;
    if (DROPPED.test(c)) continue;
    if (/\s/.test(c)) {
      if (!space) {
        text += ' ';
        map.push(i);
        space = true;
      }
      continue;
    }
    text += c.toLowerCase();
    map.push(i);
    space = false;
  }
  if (text.endsWith(' ')) {
    text = text.slice(0, -1);
    map.pop();
  }
  return { text, map };
}

const BLOCKS = new Set(['P', 'LI', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'PRE', 'BLOCKQUOTE', 'TR', 'TD', 'TH', 'DIV', 'SUMMARY', 'DT', 'DD']);

interface Segment {
  node: Text;
  start: number;
}

/** The rendered text of root (a line break between blocks) with the text node behind each part. */
function pageText(root: Node): { text: string; segments: Segment[] } {
  let text = '';
  const segments: Segment[] = [];
  const walk = (node: Node) => {
    if (node.nodeType === 3) {
      segments.push({ node: node as Text, start: text.length });
      text += (node as Text).data;
      return;
    }
    const block = node.nodeType === 1 && BLOCKS.has((node as Element).tagName);
    if (block) text += '\n';
    node.childNodes.forEach(walk);
    if (block) text += '\n';
  };
  walk(root);
  return { text, segments };
}

export interface PassageRange {
  start: number;
  end: number;
}

/** Every place the quote stands in the text, as [start, end) offsets into the text. */
export function findPassages(text: string, quote: string): PassageRange[] {
  const needle = normaliseQuote(quote);
  if (needle === '') return [];
  const hay = squeeze(text);
  const found: PassageRange[] = [];
  let from = 0;
  for (;;) {
    const at = hay.text.indexOf(needle, from);
    if (at < 0) break;
    found.push({ start: hay.map[at] as number, end: (hay.map[at + needle.length - 1] as number) + 1 });
    from = at + 1;
  }
  return found;
}

/**
 * Wraps the occurrence-th match (clamped) in "citation-highlight" spans and returns them, or
 * an empty list when the passage is not in the page.
 */
export function highlightPassage(root: HTMLElement, quote: string, occurrence = 0): HTMLElement[] {
  const { text, segments } = pageText(root);
  const matches = findPassages(text, quote);
  if (matches.length === 0) return [];
  const match = matches[Math.min(Math.max(0, occurrence), matches.length - 1)] as PassageRange;
  const spans: HTMLElement[] = [];
  for (const { node, start } of segments) {
    const end = start + node.data.length;
    if (end <= match.start || start >= match.end) continue;
    const from = Math.max(match.start, start) - start;
    const to = Math.min(match.end, end) - start;
    const range = document.createRange();
    range.setStart(node, from);
    range.setEnd(node, to);
    const span = document.createElement('span');
    span.className = 'citation-highlight';
    range.surroundContents(span);
    spans.push(span);
  }
  return spans;
}

/** Takes the highlight spans out again, leaving their text where it was. */
export function clearPassageHighlights(root: ParentNode): void {
  for (const span of Array.from(root.querySelectorAll('span.citation-highlight'))) {
    span.replaceWith(...Array.from(span.childNodes));
  }
  if (root instanceof Element) root.normalize();
}
