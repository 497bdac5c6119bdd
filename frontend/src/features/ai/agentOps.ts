// The file and window operations the root lends the assistant for its proposed actions. Writes go
// through exclusive creation or a guarded rewrite (retried once after a conflict), and every
// written note reaches the index.
import { files } from '../../base/bridge/clients';
import { isNoteFile } from '../../base/model/fileKinds';
import { openCanvas } from '../../state/workspace/canvasHost';
import { createNoteExclusive, rewriteNote } from '../../state/workspace/noteWrite';
import { searchFolders } from '../../state/knowledge/noteSearch';
import type { AgentFileOps, AgentUiOps } from './changes/applyAction';
import type { ActionCard } from './changes/actions';
import type { WorkspaceRoot } from '../../state/workspace/root.svelte';

const parentOf = (path: string) => path.slice(0, Math.max(0, path.lastIndexOf('/')));
const fileNameOf = (path: string) => path.slice(path.lastIndexOf('/') + 1);

export interface AgentOperations {
  files: AgentFileOps;
  ui: AgentUiOps;
}

export function agentOperations(root: WorkspaceRoot): AgentOperations {
  const indexed = async (path: string, text: string) => {
    if (!isNoteFile(path)) return;
    await root.hooks.indexNote?.(path, text).catch((e) => console.error('Indexing the written note failed:', e));
  };
  const canonicalOf = (path: string) => files.canonicalize(path).catch(() => path);

  const fileOps: AgentFileOps = {
    // A relative path names the note of that path in any library folder (the primary folder
    // first); a note that exists nowhere is created in the primary folder.
    resolve: async (path) => {
      const folders = searchFolders(root.primary, root.library);
      if (folders.length === 0) return files.resolveInWorkspaceForCreate('', path);
      let created: string | null = null;
      for (const workspace of folders) {
        const abs = await files.resolveInWorkspaceForCreate(workspace, path);
        created ??= abs;
        if (await files.exists(abs).catch(() => false)) return abs;
      }
      return created as string;
    },
    exists: (path) => files.exists(path),
    read: (path) => files.read(path),
    create: async (path, text) => {
      const parent = parentOf(path);
      if (parent && !(await files.exists(parent))) await files.createDir(parent).catch(() => undefined);
      const created = await createNoteExclusive(path, text);
      if (created) await indexed(path, text);
      return created;
    },
    update: async (path, change) => {
      const text = await rewriteNote(path, (old) => change(old ?? ''));
      await indexed(path, text);
      return text;
    },
  };

  const canvasTabs = () => root.tabs.filter((t) => t.kind === 'canvas' && t.path !== null);
  const ui: AgentUiOps = {
    open: async (path) => {
      await root.refreshWorkspace();
      await root.openPath(path);
    },
    isOpenTab: (path) => root.tabs.some((t) => t.path === path || t.canonicalPath === path || root.bufferPart.canonicalPathOf(t.id) === path),
    isDirtyNote: (path) => {
      const key = root.bufferPart.keyOf(path);
      if (key !== null) return root.bufferPart.bufferOf(key)?.dirty ?? false;
      return root.tabs.some((t) => t.kind === 'note' && t.path === path && t.isUnsaved);
    },
    refreshOpenNote: (path, text) => {
      for (const t of root.tabs) {
        if (t.kind === 'note' && t.path === path && !t.isUnsaved && root.bufferOf(t.id) === null) {
          t.content = text;
          t.savedContent = text;
        }
      }
    },
    applyToOpenNote: async (path, text, label) => root.applyToOpenNote(await canonicalOf(path), text, label),
    reviewEditInNote: async (path, text, label) => root.reviewEditInNote(await canonicalOf(path), text, label),
    isActiveCanvas: (path) => {
      const tab = root.activeTab;
      return tab?.kind === 'canvas' && (tab.path === path || tab.canonicalPath === path);
    },
    addToActiveCanvas: (path, cards: ActionCard[]) => {
      const canvas = openCanvas(path) ?? (root.activeTab?.path ? openCanvas(root.activeTab.path) : null);
      if (!canvas) return false;
      canvas.addAgentCards(cards);
      return true;
    },
    resolveOpenCanvasPath: (path) => {
      const name = fileNameOf(path);
      const tab = canvasTabs().find((t) => t.path === path || t.canonicalPath === path || fileNameOf(t.path!) === name || t.path!.endsWith(`/${path}`));
      return tab?.path ?? null;
    },
  };
  return { files: fileOps, ui };
}
