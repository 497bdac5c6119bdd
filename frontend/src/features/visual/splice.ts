// Keeping a note's own bytes through the formatted view. When a body is read, it is cut into its
// top-level blocks (with the exact text between them); each block becomes one editor node, and the
// node remembers the text it came from. Writing the document back takes a remembered block's text
// as it was and serialises only the nodes the user changed, so an edit touches only the blocks it
// was made in. Blocks the editor has no faithful form for (raw HTML, comments, footnotes, math,
// reference definitions) become raw-source nodes that are shown rendered and written back as read
// until the user opens one to edit its source.
import MarkdownIt from 'markdown-it';
import type { Node as PmNode, Schema } from '@tiptap/pm/model';
import type Token from 'markdown-it/lib/token';
import { lineEndingOf, spliceInline, withLineEnding } from './inlineSplice';
import { withoutInlineAtoms } from './inlineAtoms';

export const RAW_SOURCE_NODE = 'rawSource';

export interface SourceBlock {
  text: string;
  raw: boolean;
  /** Text with no block of its own: reference definitions and the like. */
  definitions?: boolean;
}

/** A body as blocks: lead + block 0 + gap 0 + block 1 + … + last block + tail is the body, byte for byte. */
export interface SourceLayout {
  lead: string;
  blocks: SourceBlock[];
  /** gaps[k] is the text between block k and block k + 1. */
  gaps: string[];
  tail: string;
  /** The note's line ending, for everything the editor writes into it. */
  eol?: '\n' | '\r\n';
}

/** The layout with each block's node, as the editor document was built from it. */
export interface BlockMap {
  layout: SourceLayout;
  nodes: PmNode[];
}

// Only the block structure matters here; inline rules of the note dialect never move a block edge.
const splitter = new MarkdownIt('default', { html: true });

// Inline HTML the editor turns into marks; any other tag (or a comment) would be dropped by it.
const KNOWN_INLINE_HTML = /^<\/?(u|mark|sup|sub|span|br)(\s[^>]*)?\/?>$/i;
export const FOOTNOTE = /\[\^[^\]\s]+\]/;
// Math is plain text in the note dialect, but the editor would escape or unescape its backslashes
// and underscores; "\(…\)" on one line and "\[" alone on a line count as math, an escaped
// bracket in prose does not.
export const MATH = /\$\$|\\\([^\n]*?\\\)|^[ \t]*\\\[[ \t]*\r?$|(^|[^\\$\w])\$[^\s$](?:[^$\n]*[^\s$\\])?\$(?![\w$])/m;

function rawInline(children: Token[] | null): boolean {
  for (const child of children ?? []) {
    if (child.type === 'html_inline' && !KNOWN_INLINE_HTML.test(child.content.trim())) return true;
  }
  return false;
}

/** Whether the tokens of one top-level block hold something the editor would lose or rewrite. */
function rawBlock(tokens: Token[], text: string): boolean {
  // Footnote references and inline math are atoms that keep their text; anything else of the
  // kind (a definition, display math, a span the atoms do not cover) keeps the block as written.
  const rest = withoutInlineAtoms(text);
  if (FOOTNOTE.test(rest) || MATH.test(rest)) return true;
  return tokens.some((t) => t.type === 'html_block' || (t.type === 'inline' && rawInline(t.children)));
}

function lineStarts(text: string): number[] {
  const starts = [0];
  for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) starts.push(i + 1);
  return starts;
}

/** Cuts a body into its top-level blocks; text that holds no block token (definitions) is kept as raw blocks. */
export function splitSource(body: string): SourceLayout {
  const tokens = splitter.parse(body, {});
  const starts = lineStarts(body);
  const offset = (line: number) => (line < starts.length ? (starts[line] ?? body.length) : body.length);
  // Ranges in characters, with the block's own line ending left to the gap.
  const ranges: { from: number; to: number; raw: boolean }[] = [];
  for (let i = 0; i < tokens.length; i++) {
    const open = tokens[i] as Token;
    if (open.level !== 0 || !open.map || open.nesting < 0) continue;
    let j = i;
    if (open.nesting === 1) {
      let depth = 0;
      for (; j < tokens.length; j++) {
        depth += (tokens[j] as Token).nesting;
        if (depth === 0) break;
      }
    }
    const from = offset(open.map[0]);
    let to = offset(open.map[1]);
    // Trailing blank lines inside a block's map belong between blocks.
    while (to > from && /\s/.test(body[to - 1] as string)) to--;
    const text = body.slice(from, to);
    ranges.push({ from, to, raw: rawBlock(tokens.slice(i, j + 1), text) });
    i = j;
  }

  const layout: SourceLayout = { lead: '', blocks: [], gaps: [], tail: '', eol: lineEndingOf(body) };
  let at = 0;
  const between = (from: number, to: number): string => {
    // Text with no block token (reference definitions, a footnote text) becomes a raw block.
    const gap = body.slice(from, to);
    const first = gap.search(/\S/);
    if (first < 0) return gap;
    const lineStart = gap.lastIndexOf('\n', first) + 1;
    let end = gap.length;
    while (end > 0 && /\s/.test(gap[end - 1] as string)) end--;
    push(gap.slice(0, lineStart), { text: gap.slice(lineStart, end), raw: true, definitions: true });
    return gap.slice(end);
  };
  const push = (gap: string, block: SourceBlock) => {
    if (layout.blocks.length === 0) layout.lead += gap;
    else layout.gaps.push(gap);
    layout.blocks.push(block);
  };
  for (const range of ranges) {
    const gap = between(at, range.from);
    push(gap, { text: body.slice(range.from, range.to), raw: range.raw });
    at = range.to;
  }
  const rest = between(at, body.length);
  if (layout.blocks.length === 0) layout.lead += rest;
  else layout.tail = rest;
  return layout;
}

const DEFINITION_START = /^ {0,3}\[((?:[^\]\\]|\\.)+)\]:/;
const BRACKETED = /\[((?:[^\]\[\\]|\\.)+)\]/g;
const labelKey = (label: string) => label.trim().replace(/\s+/g, ' ').toLowerCase();

/**
 * The body's reference definitions, by label, so a block read on its own still resolves its
 * reference links; each block gets only the definitions it names (a long note has thousands).
 */
export function definitionsOf(layout: SourceLayout): (text: string) => string {
  const byLabel = new Map<string, string>();
  for (const block of layout.blocks) {
    if (!block.definitions) continue;
    let label: string | null = null;
    let lines: string[] = [];
    const end = () => {
      if (label !== null && !byLabel.has(label)) byLabel.set(label, lines.join('\n'));
    };
    for (const line of block.text.split('\n')) {
      const m = DEFINITION_START.exec(line);
      if (m) {
        end();
        label = labelKey(m[1] as string);
        lines = [line];
      } else lines.push(line);
    }
    end();
  }
  return (text: string) => {
    if (byLabel.size === 0 || !text.includes('[')) return '';
    const found = new Set<string>();
    for (const m of text.matchAll(BRACKETED)) {
      const definition = byLabel.get(labelKey(m[1] as string));
      if (definition !== undefined) found.add(definition);
    }
    return [...found].join('\n\n');
  };
}

/** A block's text with the definitions it names after it. */
export function withDefinitions(text: string, definitionsFor: (text: string) => string): string {
  const definitions = definitionsFor(text);
  return definitions ? `${text}\n\n${definitions}` : text;
}

export function rawSourceNode(schema: Schema, text: string): PmNode {
  const type = schema.nodes[RAW_SOURCE_NODE];
  if (!type) throw new Error('The schema has no raw-source node.');
  return type.create({ source: text });
}

/**
 * Builds the editor's top-level nodes for a layout: one node per block. `readMany` turns blocks'
 * Markdown into nodes, all at once; a block that does not read as exactly one node is kept raw.
 */
export function buildBlocks(schema: Schema, layout: SourceLayout, readMany: (markdowns: string[]) => PmNode[][]): PmNode[] {
  const definitions = definitionsOf(layout);
  const wanted = layout.blocks.filter((b) => !b.raw);
  const read = readMany(wanted.map((b) => withDefinitions(b.text, definitions)));
  let next = 0;
  return layout.blocks.map((block) => {
    if (block.raw) return rawSourceNode(schema, block.text);
    const nodes = read[next++] ?? [];
    const only = nodes.length === 1 ? nodes[0] : undefined;
    if (only) return only;
    block.raw = true;
    return rawSourceNode(schema, block.text);
  });
}

interface Item {
  node: PmNode;
  /** The block this node still is, unchanged; null for a new or changed node. */
  block: number | null;
  /** The block position it stands in, when it took the place of a changed block one for one. */
  slot: number | null;
}

function align(doc: PmNode, map: BlockMap): Item[] {
  const index = new Map<PmNode, number>();
  map.nodes.forEach((node, k) => index.set(node, k));
  const items: Item[] = [];
  let last = -1;
  doc.forEach((node) => {
    const k = index.get(node);
    // A node seen out of order (moved or copied) is written as new.
    if (k !== undefined && k > last) {
      items.push({ node, block: k, slot: k });
      last = k;
    } else {
      items.push({ node, block: null, slot: null });
    }
  });
  // Runs of new nodes between unchanged ones: when they replace as many blocks, they take those
  // blocks' places, and a node equal to its block (after an undo) is that block again.
  let i = 0;
  while (i < items.length) {
    if ((items[i] as Item).block !== null) {
      i++;
      continue;
    }
    let j = i;
    while (j < items.length && (items[j] as Item).block === null) j++;
    const before = i > 0 ? ((items[i - 1] as Item).block as number) : -1;
    const after = j < items.length ? ((items[j] as Item).block as number) : map.nodes.length;
    if (after - before - 1 === j - i) {
      for (let n = i; n < j; n++) {
        const item = items[n] as Item;
        const k = before + 1 + (n - i);
        item.slot = k;
        if (item.node.eq(map.nodes[k] as PmNode)) item.block = k;
      }
    }
    i = j;
  }
  return items;
}

function blankLineIn(gap: string): boolean {
  return (gap.match(/\n/g) ?? []).length >= 2;
}

/** How the session turns one node into Markdown and one block's Markdown back into nodes. */
export interface BlockCodec {
  /** One node's Markdown in the editor's forms, LF line ends, no final newline. */
  write(node: PmNode): string;
  /** A block's Markdown read on its own (with the note's reference definitions). */
  read(markdown: string): PmNode[];
}

/** A written document, and the block map it now stands for (the base of the next write). */
export interface Spliced {
  text: string;
  map: BlockMap;
}

/**
 * Writes a document back into its source: unchanged blocks as they were read, with the text that
 * stood between them; a changed block by replacing only the run of it that changed, or through
 * `write` whole when that cannot be done faithfully; new nodes through `write`. Everything the
 * editor writes takes the note's line ending.
 */
export function spliceMarkdown(doc: PmNode, map: BlockMap, codec: BlockCodec): Spliced {
  const { layout } = map;
  const eol = layout.eol ?? '\n';
  const items = align(doc, map);
  const definitions = definitionsOf(layout);
  const readBack = (markdown: string): PmNode | null => {
    const nodes = codec.read(withDefinitions(markdown, definitions));
    return nodes.length === 1 ? (nodes[0] as PmNode) : null;
  };
  const next: SourceLayout = { lead: layout.lead, blocks: [], gaps: [], tail: layout.tail, eol };
  let out = layout.lead;
  let prev: Item | null = null;
  for (const item of items) {
    let block: SourceBlock;
    if (item.block !== null) block = layout.blocks[item.block] as SourceBlock;
    else block = { text: writeChanged(item, map, codec, eol, readBack), raw: false };
    if (prev) {
      const gap = separator(prev, item, map, eol);
      out += gap;
      next.gaps.push(gap);
    }
    out += block.text;
    next.blocks.push(block);
    prev = item;
  }
  return { text: out + layout.tail, map: { layout: next, nodes: items.map((i) => i.node) } };
}

function writeChanged(item: Item, map: BlockMap, codec: BlockCodec, eol: '\n' | '\r\n', readBack: (markdown: string) => PmNode | null): string {
  const whole = withLineEnding(codec.write(item.node), eol);
  if (item.slot === null) return whole;
  const was = map.nodes[item.slot] as PmNode;
  const block = map.layout.blocks[item.slot] as SourceBlock;
  if (block.raw || was.type !== item.node.type) return whole;
  const before = withLineEnding(codec.write(was), eol);
  let wholeRead: PmNode | null | undefined;
  return spliceInline(block.text, before, whole, (candidate) => {
    const node = readBack(candidate);
    if (!node) return false;
    if (node.eq(item.node)) return true;
    // Source forms the editor keeps as attributes may differ from a freshly typed node's: what
    // counts is that the candidate reads as the whole block would.
    if (wholeRead === undefined) wholeRead = readBack(whole);
    return wholeRead !== null && node.eq(wholeRead);
  });
}

function separator(prev: Item, cur: Item, map: BlockMap, eol: string): string {
  const blank = eol + eol;
  if (prev.slot === null || cur.slot !== prev.slot + 1) return blank;
  const gap = map.layout.gaps[prev.slot] ?? blank;
  if (prev.block !== null && cur.block !== null) return gap;
  // A changed block keeps its old spacing when it is still the same kind of block; otherwise a
  // blank line keeps it from running into its neighbour.
  const same = (item: Item) => item.block !== null || item.node.type === (map.nodes[item.slot as number] as PmNode).type;
  return blankLineIn(gap) || (same(prev) && same(cur)) ? gap : blank;
}
