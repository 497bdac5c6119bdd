import { isNoteFile, stripNoteExtension } from '../model';

export interface LinkTarget {
  name: string;
  anchor: string | null;
  alias: string | null;
}

/** A workspace tree node as the back end lists it. */
export interface TreeNode {
  name: string;
  path: string;
  is_dir: boolean;
  children?: readonly TreeNode[] | null;
}

const orNull = (s: string) => (s === '' ? null : s);

export function parseLinkTarget(raw: string): LinkTarget {
  const bar = raw.indexOf('|');
  const target = bar < 0 ? raw : raw.slice(0, bar);
  const alias = bar < 0 ? null : orNull(raw.slice(bar + 1).trim());
  // "# " stays in the name, so a title such as "Issue # 4" links as written.
  const hash = target.search(/#\S/);
  if (hash < 0) return { name: target.trim(), anchor: null, alias };
  return {
    name: target.slice(0, hash).trim(),
    anchor: orNull(target.slice(hash + 1).trim()),
    alias,
  };
}

export function linkLabel(target: LinkTarget): string {
  if (target.alias) return target.alias;
  if (target.name) return target.name;
  if (target.anchor) return `#${target.anchor}`;
  return '';
}

export { isNoteFile, stripNoteExtension };

/** The form a wikilink name is compared in: no note extension, trimmed, lower case. */
export function wikilinkKey(name: string): string {
  return stripNoteExtension(name).trim().toLowerCase();
}

/**
 * Finds the note a wikilink points at in the workspace tree: the first file in depth-first
 * tree order whose name matches. Null means the host should ask the back end.
 */
export function resolveWikilink(tree: readonly TreeNode[] | TreeNode, raw: string): string | null {
  const key = wikilinkKey(parseLinkTarget(raw).name);
  if (key === '') return null;
  let found: string | null = null;
  eachFile(tree, (node) => {
    if (stripNoteExtension(node.name).toLowerCase() !== key) return false;
    found = node.path;
    return true;
  });
  return found;
}

// Visits the files of the tree in depth-first tree order until `visit` answers true.
function eachFile(tree: readonly TreeNode[] | TreeNode, visit: (file: TreeNode) => boolean): void {
  const stack: TreeNode[] = Array.isArray(tree) ? [...tree].reverse() : [tree as TreeNode];
  while (stack.length > 0) {
    const node = stack.pop() as TreeNode;
    if (node.is_dir) {
      const kids = node.children ?? [];
      for (let i = kids.length - 1; i >= 0; i--) stack.push(kids[i] as TreeNode);
    } else if (visit(node)) {
      return;
    }
  }
}

/**
 * `resolveWikilink` for many links over one tree: the tree is walked once. The answers are those
 * of the tree as it was when the resolver was made.
 */
export function wikilinkResolver(tree: readonly TreeNode[] | TreeNode): (raw: string) => string | null {
  let byKey: Map<string, string> | null = null;
  return (raw) => {
    const key = wikilinkKey(parseLinkTarget(raw).name);
    if (key === '') return null;
    byKey ??= firstFileByKey(tree);
    return byKey.get(key) ?? null;
  };
}

function firstFileByKey(tree: readonly TreeNode[] | TreeNode): Map<string, string> {
  const byKey = new Map<string, string>();
  eachFile(tree, (node) => {
    // Depth-first order: the first file with a name wins.
    const key = stripNoteExtension(node.name).toLowerCase();
    if (!byKey.has(key)) byKey.set(key, node.path);
    return false;
  });
  return byKey;
}
