// The records the back end's commands take and give (files, walks, the note index), named once
// so the command map, the clients and the screens agree on their shape.

export interface NoteRecord {
  path: string;
  title: string;
  mtime: number;
  wordCount: number;
}

export interface LinkRow {
  target: string;
  resolvedPath: string | null;
}

export interface FrontmatterRow {
  key: string;
  value: string;
  position: number;
}

/** Everything the index keeps about one note. */
export interface UpsertPayload {
  note: NoteRecord;
  tags: string[];
  links: LinkRow[];
  frontmatter: FrontmatterRow[];
}

export type TaskPriority = 'highest' | 'high' | 'medium' | 'low' | 'lowest';

export interface TaskRow {
  line: number;
  text: string;
  done: boolean;
  due: string | null;
  priority: TaskPriority | null;
  recurrence: string | null;
}

/** One note's whole task list, an element of the batch form of setting tasks. */
export interface NoteTasks {
  path: string;
  tasks: TaskRow[];
}

/** A task as the index answers it: the row and the note it is in. */
export interface IndexedTask extends Omit<TaskRow, 'priority'> {
  path: string;
  priority: string | null;
}

/** A Markdown file found by a walk, with its modification time. */
export interface NoteMeta {
  path: string;
  name: string;
  modified_ms: number;
}

export interface NoteFile {
  path: string;
  name: string;
  content: string;
}

export interface NoteHash {
  path: string;
  content_sha: string;
  modified_ms: number;
}

export interface NoteListing {
  entries: NoteHash[];
  skipped: number;
}

/** A note named in an index answer, by its display name. */
export interface NoteEntry {
  path: string;
  name: string;
}

export interface NoteMtime {
  path: string;
  mtime: number;
}

/** The indexed notes under a folder in columns, and their link names: link i goes from
 *  `paths[sources[i]]` to the name `targets[i]`. */
export interface IndexLinkGraph {
  paths: string[];
  mtimes: number[];
  sources: number[];
  targets: string[];
}

export interface BrokenLink {
  sourcePath: string;
  target: string;
}

export interface TagCount {
  tag: string;
  count: number;
}

export interface NoteTag {
  path: string;
  tag: string;
}

export interface IndexStats {
  notes: number;
  tags: number;
  links: number;
}

export interface ResurfaceCandidate {
  path: string;
  name: string;
  openedAt: number;
}

/** A note found by a saved-view query. */
export interface QueriedNote {
  path: string;
  title: string;
  mtime: number;
}

export interface NoteTime {
  path: string;
  name: string;
  mtime: number;
}

export interface SearchHit {
  path: string;
  name: string;
  snippet: string;
  fuzzy: boolean;
}

export interface SavedView {
  id: number;
  name: string;
  type: string;
  definitionJson: string;
}

export interface CustomTemplate {
  id: string;
  name: string;
  description: string;
  icon: string;
  color: string;
  output: string;
  prompt: string;
  web: boolean;
  created_at: number;
  updated_at: number;
}

export type CustomTemplateInput = Omit<CustomTemplate, 'created_at' | 'updated_at'>;

export interface TemplateOverride {
  gen_type: string;
  prompt: string;
  updated_at: number;
}

export interface SystemSpecs {
  total_ram_gb: number;
  cpu_cores: number;
  os: string;
  arch: string;
}

/** Counts of the semantic index: stored chunks and notes that have at least one. */
export interface RagStatus {
  chunks: number;
  docs: number;
}

/** One chunk of a note with its embedding, as the indexing run stores it. */
export interface RagItem {
  ord: number;
  text: string;
  embedding: number[];
  startOffset?: number | null;
  endOffset?: number | null;
}

/** The hash under which a note was last stored in the semantic index. */
export interface DocHash {
  path: string;
  hash: string;
}

/** One nearest chunk of a query, nearest first; distance is null when not finite. */
export interface RagHit {
  path: string;
  ord: number;
  text: string;
  distance: number | null;
  startOffset: number | null;
  endOffset: number | null;
}

export interface SimilarNote {
  path: string;
  score: number | null;
}

export interface NotePair {
  pathA: string;
  pathB: string;
  score: number | null;
}

export interface ChunkPair {
  textA: string;
  textB: string;
  score: number | null;
}
