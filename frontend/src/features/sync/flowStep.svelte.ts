// One command at a time for a sync screen: a busy flag that disables its controls while a step
// runs, and the last failure, read as a sync error.
import { parseSyncError, type SyncCommandError } from './errors';

export class FlowStep {
  busy = $state(false);
  error = $state<SyncCommandError | null>(null);

  /** Runs one step; true when it succeeded, else its failure is kept in `error`. */
  async run(step: () => Promise<unknown>, after?: () => Promise<unknown>): Promise<boolean> {
    this.busy = true;
    this.error = null;
    try {
      await step();
      return true;
    } catch (e) {
      this.error = parseSyncError(e);
      return false;
    } finally {
      await after?.();
      this.busy = false;
    }
  }
}
