// Connects the workspace to the indexer. The indexer (and the Markdown dialect it parses with)
// loads beside the start-up rather than in front of it; calls made before it arrives wait for it.
import type { DirNode, IndexHooks } from '../../base/model';

export function attachIndexer(hooks: IndexHooks, tree: () => readonly DirNode[]): void {
  const indexer = import('./indexer');
  const keeper = indexer.then((m) => m.indexHooksFor(tree));
  hooks.indexNote = async (path, text) => (await keeper).indexNote(path, text);
  hooks.removeNote = async (path) => (await keeper).removeNote(path);
  hooks.removeFolder = async (prefix) => (await keeper).removeFolder(prefix);
  hooks.scanFolder = async (folder) => (await keeper).scanFolder(folder);
  hooks.relink = async () => (await keeper).relink();
  hooks.touchOpened = (path) => void indexer.then((m) => m.touchOpened(path));
}
