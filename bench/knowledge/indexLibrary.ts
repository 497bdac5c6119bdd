// The library indexed from the page with the real indexer, as the knowledge bench pages need it
// before the map or the health scan reads the index.
import { call } from '../../frontend/src/base/bridge/clients';
import { backendScanServices, scanFolderIntoIndex } from '../../frontend/src/state/knowledge/indexer';
import type { DirNode } from '../../frontend/src/state/workspace/api';

/** Indexes the folder `root` and every note below it; gives how many notes were indexed. */
export async function indexLibrary(root: string): Promise<number> {
  const children = await call('read_dir', { path: root });
  const tree: DirNode[] = [{ name: root.split('/').pop() ?? root, path: root, is_dir: true, children }];
  const r = await scanFolderIntoIndex(root, tree, backendScanServices);
  return r.indexed;
}
