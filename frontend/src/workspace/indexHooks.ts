// How the workspace reaches the note index. The indexer (`knowledge/`) is its only keeper and
// loads beside start-up, so the page fills these in once it has; until then nothing is indexed
// and the start-up scan catches up.
export interface IndexHooks {
  /** A note the user just wrote. */
  indexNote?: (path: string, text: string) => Promise<void>;
  removeNote?: (path: string) => Promise<void>;
  removeFolder?: (prefix: string) => Promise<void>;
  scanFolder?: (root: string) => Promise<void>;
  /** A note was opened (for the "not opened lately" lists). */
  touchOpened?: (path: string) => void;
}
