// The version history's side of the workspace: the one connection to the chat-history database
// and the snapshots, moves and purges that follow opens, saves, renames and deletes. They run one
// after another in the order the user's actions happened, never hold up the action itself, and a
// failure only reaches the console.
import { moveVersions, purgeVersions, snapshotOnOpen, snapshotOnSave, type VersionDb } from '../history/versions';

export const SNAPSHOT_OPEN_FAILED = 'Version snapshot on open failed:';
export const SNAPSHOT_SAVE_FAILED = 'Version snapshot on save failed:';
export const MIGRATION_FAILED = 'Version history rename migration failed:';
export const PURGE_FAILED = 'Version history purge on delete failed:';
export const DB_LOAD_FAILED = 'Version history database failed to load:';

export type VersionDbState = 'starting' | 'open' | 'failed';

export class VersionModel {
  db = $state<VersionDb | null>(null);
  state = $state<VersionDbState>('starting');
  // Null until the page asks for the connection: a workspace without one (a test of other parts)
  // keeps no history and has nothing to report.
  private ready: Promise<VersionDb | null> | null = null;
  private queue: Promise<void> = Promise.resolve();

  /** Opens the connection once; a failure stays for the rest of the session. */
  load(open: () => Promise<VersionDb>): Promise<void> {
    this.ready = open().then(
      (db) => {
        this.db = db;
        this.state = 'open';
        return db;
      },
      (e: unknown) => {
        console.error(DB_LOAD_FAILED, e);
        this.state = 'failed';
        return null;
      },
    );
    return this.ready.then(() => {});
  }

  private run(failure: string, work: (db: VersionDb) => Promise<void>): Promise<void> {
    const ready = this.ready;
    if (!ready) return this.queue;
    const step = this.queue.then(async () => {
      try {
        const db = await ready;
        if (!db) throw new Error('The version history database is not open.');
        await work(db);
      } catch (e) {
        console.error(failure, e);
      }
    });
    this.queue = step;
    return step;
  }

  snapshotOnOpen(path: string, text: string): Promise<void> {
    return this.run(SNAPSHOT_OPEN_FAILED, (db) => snapshotOnOpen(db, path, text));
  }

  snapshotOnSave(path: string, text: string): Promise<void> {
    return this.run(SNAPSHOT_SAVE_FAILED, (db) => snapshotOnSave(db, path, text));
  }

  moved(from: string, to: string, isDir: boolean): Promise<void> {
    return this.run(MIGRATION_FAILED, (db) => moveVersions(db, from, to, isDir));
  }

  purged(path: string, isDir: boolean): Promise<void> {
    return this.run(PURGE_FAILED, (db) => purgeVersions(db, path, isDir));
  }

  /** Resolves once everything queued so far has run (for tests and shut-down). */
  settled(): Promise<void> {
    return this.queue;
  }
}
