// Builds the window's workspace root with the parts that belong to features: the knowledge
// actions, the sync schedule, the study rebuild and the document import (loaded when first used).
// The root defines what it needs of each (`state/workspace/parts.ts`); this is the one place that
// picks the implementations.
import { WorkspaceRoot } from '../../state/workspace/root.svelte';
import { KnowledgeModel } from './knowledge.svelte';
import { SyncSchedule } from '../../features/sync/schedule.svelte';
import { rebuildStudy } from '../../features/study/client';

/** The window's root, with its parts' concrete types for the shell's screens. */
export type AppWorkspace = WorkspaceRoot<{ knowledge: KnowledgeModel; sync: SyncSchedule }>;

export function composeWorkspace(): AppWorkspace {
  return new WorkspaceRoot({
    knowledge: (root) => new KnowledgeModel(root),
    sync: new SyncSchedule(),
    rebuildStudy,
    importDocument: async (path, host, consent) => (await import('../../features/media/importFlow')).importDocument(path, host, consent),
  });
}
