import { blankCode } from './code';
import { parseLinkTarget, stripNoteExtension } from './wikilinks';

const WIKILINK = /\[\[([^\n]*?)\]\]/g;
const MARKDOWN_LINK = /(!?)\[[^\]\n]*\]\(([^)\n]*)\)/g;
const URL_SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:/;

function markdownLinkName(inside: string): string | null {
  const raw = inside.trimStart();
  let target: string;
  if (raw.startsWith('<')) {
    const end = raw.indexOf('>');
    target = end < 0 ? raw.slice(1) : raw.slice(1, end);
  } else {
    target = raw.split(/\s/, 1)[0] ?? '';
  }
  if (target === '' || URL_SCHEME.test(target) || target.startsWith('//') || target.startsWith('#')) return null;
  const path = target.split(/[?#]/, 1)[0] ?? '';
  let last = path.split('/').pop() ?? '';
  try {
    last = decodeURIComponent(last);
  } catch {
    // Keep the segment as written when it is not valid percent encoding.
  }
  const name = stripNoteExtension(last);
  return name === '' ? null : name;
}

/** Outgoing link names: wikilinks first, then Markdown links, unique regardless of case. */
export function extractLinks(text: string): string[] {
  const scanned = blankCode(text);
  const seen = new Set<string>();
  const names: string[] = [];
  const add = (name: string | null) => {
    if (!name) return;
    const key = name.toLowerCase();
    if (seen.has(key)) return;
    seen.add(key);
    names.push(name);
  };
  for (const m of scanned.matchAll(WIKILINK)) add(parseLinkTarget(m[1] ?? '').name);
  for (const m of scanned.matchAll(MARKDOWN_LINK)) {
    if (m[1] === '!') continue;
    add(markdownLinkName(m[2] ?? ''));
  }
  return names;
}
