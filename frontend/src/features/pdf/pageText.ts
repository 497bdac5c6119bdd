// A page's text as one string for anchoring highlights and finding text, with a map from every
// character back to the text item (a span of the text layer) and the offset it came from.

export interface PageText {
  text: string;
  /** For each character of `text`: its item and offset in that item. */
  map: { item: number; offset: number }[];
}

const SPACE = /\s/;

/** Whitespace runs, also across items, become one space; marks stay with their base character. */
export function buildPageText(items: readonly string[]): PageText {
  let text = '';
  const map: PageText['map'] = [];
  let pendingSpace: { item: number; offset: number } | null = null;
  items.forEach((str, item) => {
    for (let offset = 0; offset < str.length; offset++) {
      const ch = str[offset]!;
      if (SPACE.test(ch)) {
        if (text !== '' && !pendingSpace) pendingSpace = { item, offset };
        continue;
      }
      if (pendingSpace) {
        text += ' ';
        map.push(pendingSpace);
        pendingSpace = null;
      }
      text += ch;
      map.push({ item, offset });
    }
  });
  return { text, map };
}

/** Where the occurrence-th match of the quote starts, or -1. */
export function findOccurrence(text: string, quote: string, occurrence: number): number {
  if (quote === '' || occurrence < 1) return -1;
  let at = -1;
  for (let n = 0; n < occurrence; n++) {
    at = text.indexOf(quote, at + 1);
    if (at < 0) return -1;
  }
  return at;
}

/** Which occurrence of the quote starts at `start` (1 when none does). */
export function occurrenceAt(text: string, quote: string, start: number): number {
  if (quote === '') return 1;
  let n = 0;
  for (let at = text.indexOf(quote); at >= 0; at = text.indexOf(quote, at + 1)) {
    n++;
    if (at === start) return n;
    if (at > start) break;
  }
  return 1;
}

/** The index in the page text of an item offset (the first character at or after it), or -1. */
export function textIndexOf(page: PageText, item: number, offset: number): number {
  for (let i = 0; i < page.map.length; i++) {
    const m = page.map[i]!;
    if (m.item > item || (m.item === item && m.offset >= offset)) return i;
  }
  return -1;
}

export interface FindMatch {
  page: number;
  item: number;
}

/** Every text item holding the lower-cased query is one match, pages in order. */
export function findMatches(pages: readonly (readonly string[] | undefined)[], query: string): FindMatch[] {
  const q = query.toLowerCase();
  if (q === '') return [];
  const out: FindMatch[] = [];
  pages.forEach((items, i) => items?.forEach((str, item) => str.toLowerCase().includes(q) && out.push({ page: i + 1, item })));
  return out;
}

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** Boxes of one line (vertical overlap at least half the smaller height) become one. */
export function mergeLineBoxes(boxes: readonly Box[]): Box[] {
  const out: Box[] = [];
  for (const b of boxes) {
    if (b.right - b.left <= 0 || b.bottom - b.top <= 0) continue;
    const line = out.find((o) => {
      const overlap = Math.min(o.bottom, b.bottom) - Math.max(o.top, b.top);
      return overlap >= Math.min(o.bottom - o.top, b.bottom - b.top) / 2;
    });
    if (line) {
      line.left = Math.min(line.left, b.left);
      line.top = Math.min(line.top, b.top);
      line.right = Math.max(line.right, b.right);
      line.bottom = Math.max(line.bottom, b.bottom);
    } else out.push({ ...b });
  }
  return out;
}

const round4 = (v: number) => Math.round(Math.min(1, Math.max(0, v)) * 10_000) / 10_000;

/** A box in client pixels as fractions of the page box, clamped and to four decimals. */
export function toPageFraction(box: Box, page: Box): { x: number; y: number; w: number; h: number } {
  const width = page.right - page.left;
  const height = page.bottom - page.top;
  const x = round4((box.left - page.left) / width);
  const y = round4((box.top - page.top) / height);
  return { x, y, w: round4(Math.min((box.right - page.left) / width, 1) - x), h: round4(Math.min((box.bottom - page.top) / height, 1) - y) };
}

/** Rotates a rectangle of fractions between the page as shown (turned clockwise) and unturned. */
export function unrotateRect(r: { x: number; y: number; w: number; h: number }, rotation: number) {
  switch (((rotation % 360) + 360) % 360) {
    case 90:
      return { x: r.y, y: 1 - r.x - r.w, w: r.h, h: r.w };
    case 180:
      return { x: 1 - r.x - r.w, y: 1 - r.y - r.h, w: r.w, h: r.h };
    case 270:
      return { x: 1 - r.y - r.h, y: r.x, w: r.h, h: r.w };
    default:
      return { ...r };
  }
}

export function rotateRect(r: { x: number; y: number; w: number; h: number }, rotation: number) {
  const turns = ((((rotation % 360) + 360) % 360) / 90) | 0;
  return unrotateRect(r, ((4 - turns) % 4) * 90);
}
