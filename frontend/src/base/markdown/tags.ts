import { blankCode } from './code';
import { splitFrontMatter } from './frontmatter';

export const MAX_TAG_LENGTH = 64;

// The lookbehind keeps "a#b", "##b", "url/#b" and "# Heading" out.
const BODY_TAG = /(?<![\w#/])#([A-Za-z][A-Za-z0-9_/-]*)/g;
/** A body tag as written: "#" and its name (group 1); check the name with `isTagName`. */
export const TAG_PATTERN = BODY_TAG;
// Colour codes such as "#fff" or "#a1b2c3" are not tags, even when they read as words.
const COLOUR_CODE = /^(?:[0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/i;

/** False for a name too long to be a tag, or one that is a colour code such as "fff". */
export function isTagName(name: string): boolean {
  return name.length <= MAX_TAG_LENGTH && !COLOUR_CODE.test(name);
}

/** Tags written in the body, lower-cased, in order of appearance (duplicates kept). */
export function bodyTags(body: string): string[] {
  const tags: string[] = [];
  for (const m of blankCode(body).matchAll(BODY_TAG)) {
    const name = m[1] ?? '';
    if (!isTagName(name)) continue;
    tags.push(name.toLowerCase());
  }
  return tags;
}

function unquote(item: string): string {
  let s = item.trim();
  if (s.startsWith('"') || s.startsWith("'")) s = s.slice(1);
  if (s.endsWith('"') || s.endsWith("'")) s = s.slice(0, -1);
  return s;
}

/** Tags from the front matter's "tags:" list, in the flow form or the block form. */
export function frontMatterTags(frontmatter: string): string[] {
  const lines = frontmatter.split('\n').map((l) => l.replace(/\r$/, ''));
  const tags: string[] = [];
  const flow = lines.map((l) => /^tags:\s*\[(.*)\]\s*$/.exec(l)).find((m) => m !== null);
  if (flow) tags.push(...(flow[1] ?? '').split(',').map(unquote));
  for (let i = 0; i < lines.length; i++) {
    if (!/^tags:\s*$/.test(lines[i] ?? '')) continue;
    for (let j = i + 1; j < lines.length; j++) {
      const item = /^\s*-\s(.*)$/.exec(lines[j] ?? '') ?? /^\s*-()$/.exec(lines[j] ?? '');
      if (!item) break;
      tags.push(unquote(item[1] ?? ''));
    }
  }
  return tags.map((t) => t.toLowerCase()).filter((t) => t !== '');
}

/** Every tag of a note, sorted, unique and lower-cased. */
export function extractTags(text: string): string[] {
  const { frontmatter, body } = splitFrontMatter(text);
  const all = new Set([...(frontmatter === null ? [] : frontMatterTags(frontmatter)), ...bodyTags(body)]);
  return [...all].sort();
}
