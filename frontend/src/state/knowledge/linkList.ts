// What a link name resolves against. The workspace tree holds only the entries the Explorer has
// read, so a link to a note in a sub-folder would count as broken until someone opened that
// folder; the list here adds every note of every library folder, from the back end's walk.
import { compareTreeOrder, fileName, isInside, type DirNode } from '../../base/model';

function eachLoadedFile(nodes: readonly DirNode[], visit: (path: string) => void): void {
  for (const node of nodes) {
    if (node.is_dir) eachLoadedFile(node.children ?? [], visit);
    else visit(node.path);
  }
}

/**
 * Every file a link may name, as file nodes in the order the tree would list them: library
 * folders in library order, inside each a folder's entries before its later siblings. The
 * first file of a name wins, as in the tree walk.
 */
export function linkResolutionList(
  library: readonly string[],
  tree: readonly DirNode[],
  notePaths: Iterable<string>,
): DirNode[] {
  const byRoot = library.map(() => new Set<string>());
  const add = (path: string) => {
    const root = library.findIndex((folder) => isInside(path, folder));
    if (root >= 0) byRoot[root]?.add(path);
  };
  eachLoadedFile(tree, add);
  for (const path of notePaths) add(path);
  return byRoot.flatMap((paths) =>
    [...paths].sort(compareTreeOrder).map((path) => ({ name: fileName(path), path, is_dir: false })),
  );
}
