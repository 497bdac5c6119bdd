// What the workspace root is given rather than builds: the pieces that belong to features (the
// knowledge actions, the sync schedule, the study rebuild, the document import). The root only
// names what it needs of them here; the features implement these shapes and the shell hands them
// in when it creates the root, so the workspace's state never reaches up into a feature.
import type { WorkspaceRoot } from './root.svelte';

/** What the import flow needs of the workspace. */
export interface ImportHost {
  openPreview: (path: string) => void;
  openNote: (path: string) => Promise<void>;
  /** Opens a dropped path that is not imported: a folder joins the library, a file opens. */
  openOther: (path: string) => Promise<void>;
  /** The active library folder, if any. */
  library: () => string | null;
  refreshLibrary: () => Promise<void>;
}

/** Converts a document into a note; with consent the open-or-convert chooser asks first. */
export type DocumentImporter = (path: string, host: ImportHost, consent: boolean) => Promise<void>;

/** The knowledge actions every screen may reach through the root. */
export interface KnowledgeActions {
  /** Appends a thought to the Inbox note; false when nothing was written. */
  parkThought(text: string, link?: string | null): Promise<boolean>;
}

/** The parts' types as the root exposes them; the shell names the concrete ones. */
export interface WorkspaceFeatures {
  knowledge: KnowledgeActions;
  /** The sync schedule; the root holds it for the window and never calls it. */
  sync: unknown;
}

export interface WorkspaceParts<F extends WorkspaceFeatures = WorkspaceFeatures> {
  /** Builds the knowledge actions over the root being created. */
  knowledge: (root: WorkspaceRoot) => F['knowledge'];
  sync: F['sync'];
  /** Rebuilds the study data from the library: after the first scan and after each library change. */
  rebuildStudy: () => Promise<void>;
  importDocument: DocumentImporter;
}
