// The one place that decides what a click on a link in rendered Markdown does. Every surface
// that shows rendered notes (reading view, chat, cards, guides) routes clicks through here, so
// no link can navigate the window itself.
import { currentDoor } from '../bridge';
import { shell } from '../bridge/clients';
import { lastSeparatorIndex } from '../model';

export interface LinkHandlers {
  /** "target" or "target#anchor" of a wikilink to another note. */
  onWikiLink?: (target: string) => void;
  /** A relative or absolute path to a document, as written in the href. */
  onDocLink?: (href: string) => void;
  /** An "#id" link inside the shown note; by default the element with that id is scrolled to. */
  onAnchor?: (anchor: string, root: ParentNode) => void;
  /** A wikilink to a heading of the shown note ("[[#Heading]]"); by default treated as an "#id" link. */
  onHeadingAnchor?: (anchor: string) => void;
}

export type LinkAction =
  | { kind: 'none' }
  | { kind: 'wiki'; target: string }
  | { kind: 'anchor'; anchor: string }
  | { kind: 'wiki-anchor'; anchor: string }
  | { kind: 'external'; url: string }
  | { kind: 'document'; href: string }
  | { kind: 'drop' };

const SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:/;

/** What a click on this link means; pure, so every rule can be checked in a table. */
export function classifyLink(link: Element): LinkAction {
  if (link.classList.contains('wiki-link')) {
    const target = link.getAttribute('data-target') ?? '';
    const anchor = link.getAttribute('data-anchor') ?? '';
    if (target === '') return anchor === '' ? { kind: 'drop' } : { kind: 'wiki-anchor', anchor };
    return { kind: 'wiki', target: anchor === '' ? target : `${target}#${anchor}` };
  }
  const href = (link.getAttribute('href') ?? '').trim();
  if (href === '') return { kind: 'none' };
  if (href.startsWith('#')) return href === '#' ? { kind: 'drop' } : { kind: 'anchor', anchor: href.slice(1) };
  if (SCHEME.test(href)) {
    return /^https?:/i.test(href) ? { kind: 'external', url: href } : { kind: 'drop' };
  }
  return { kind: 'document', href };
}

/**
 * In the window a web link goes to the desktop's browser; a page shown in a browser is already
 * in one, so the link opens in a new tab of it (without a handle back to this page).
 */
export function openWebLink(url: string): void {
  if (currentDoor() === 'browser') window.open(url, '_blank', 'noopener,noreferrer');
  else shell.openExternal(url).catch(() => {});
}

function scrollToId(id: string, root: ParentNode): void {
  const el = Array.from(root.querySelectorAll<HTMLElement>('[id]')).find((e) => e.id === id);
  el?.scrollIntoView({ behavior: 'smooth', block: 'start' });
}

/** Handles a click inside rendered Markdown; returns true when the click was a link. */
export function handleLinkClick(event: MouseEvent, root: ParentNode, handlers: LinkHandlers): boolean {
  const start = event.target instanceof Element ? event.target : null;
  const link = start?.closest('a');
  if (!link) return false;
  const action = classifyLink(link);
  if (action.kind === 'none') return true;
  event.preventDefault();
  const toAnchor = handlers.onAnchor ?? ((anchor: string, r: ParentNode) => scrollToId(anchor, r));
  switch (action.kind) {
    case 'wiki':
      handlers.onWikiLink?.(action.target);
      break;
    case 'wiki-anchor':
      if (handlers.onHeadingAnchor) handlers.onHeadingAnchor(action.anchor);
      else toAnchor(action.anchor, root);
      break;
    case 'anchor':
      toAnchor(action.anchor, root);
      break;
    case 'external':
      openWebLink(action.url);
      break;
    case 'document':
      handlers.onDocLink?.(action.href);
      break;
    case 'drop':
      break;
  }
  return true;
}

/**
 * Resolves a relative or absolute document link against the note it sits in. Query and fragment
 * are dropped; "." and empty segments are skipped and ".." climbs one folder. Null when nothing
 * is left to open.
 */
export function resolveDocLink(href: string, currentPath: string): string | null {
  let rest = href.replace(/[#?].*$/s, '').trim();
  if (!rest) return null;
  try {
    rest = decodeURIComponent(rest);
  } catch {
    // An undecodable link is used as written.
  }
  const backslash = currentPath.includes('\\');
  const absolute = /^[/\\]/.test(rest) || /^[A-Za-z]:[/\\]/.test(rest);
  const cut = lastSeparatorIndex(currentPath);
  const start = absolute || cut < 0 ? [] : currentPath.slice(0, cut).split(/[/\\]/);
  const out: string[] = [];
  for (const s of [...start, ...rest.split(/[/\\]/)]) {
    if (s === '' || s === '.') continue;
    if (s === '..') out.pop();
    else out.push(s);
  }
  const joined = out.join(backslash ? '\\' : '/');
  const leadingSlash = !backslash && (absolute ? /^[/\\]/.test(rest) : currentPath.startsWith('/'));
  return leadingSlash ? '/' + joined : joined;
}
