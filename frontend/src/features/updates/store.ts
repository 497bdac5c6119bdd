// The update store: one for the whole page. It asks the shell's updater for a newer signed
// release, installs it on request and restarts the program. The banner and the Settings row
// read its state.
import { writable, type Readable } from 'svelte/store';
import { errorText } from '../../base/bridge';

export type UpdatePhase = 'idle' | 'checking' | 'available' | 'uptodate' | 'downloading' | 'ready';

export interface UpdateState {
  phase: UpdatePhase;
  version: string;
  lastError: string;
}

/** What the shell's updater answers for an available update. */
export interface UpdateRecord {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

export interface UpdaterPort {
  check(): Promise<UpdateRecord | null>;
  downloadAndInstall(rid: number): Promise<void>;
  restart(): Promise<void>;
}

export interface UpdateStore extends Readable<UpdateState> {
  checkNow(): Promise<void>;
  install(): Promise<void>;
  restart(): Promise<void>;
  dismiss(): void;
  current(): UpdateState;
}

export const INITIAL_UPDATE_STATE: UpdateState = { phase: 'idle', version: '', lastError: '' };
/** The update check runs at mount and then this often. */
export const UPDATE_CHECK_INTERVAL_MS = 1440 * 60 * 1000;

export function createUpdateStore(port: UpdaterPort): UpdateStore {
  let state: UpdateState = { ...INITIAL_UPDATE_STATE };
  const inner = writable(state);
  const set = (next: UpdateState) => {
    state = next;
    inner.set(next);
  };
  let handle: UpdateRecord | null = null;
  let running: Promise<void> | null = null;

  async function runCheck(): Promise<void> {
    set({ ...state, phase: 'checking' });
    try {
      const update = await port.check();
      if (update) {
        handle = update;
        set({ phase: 'available', version: update.version, lastError: '' });
      } else {
        handle = null;
        set({ phase: 'uptodate', version: '', lastError: '' });
      }
    } catch (e) {
      handle = null;
      set({ phase: 'idle', version: '', lastError: errorText(e) });
    }
  }

  return {
    subscribe: inner.subscribe,
    current: () => state,
    checkNow() {
      running ??= runCheck().finally(() => (running = null));
      return running;
    },
    async install() {
      const update = handle;
      if (!update) return;
      set({ ...state, phase: 'downloading', lastError: '' });
      try {
        await port.downloadAndInstall(update.rid);
        set({ ...state, phase: 'ready' });
      } catch (e) {
        set({ ...state, phase: 'available', lastError: errorText(e) });
      }
    },
    restart: () => port.restart(),
    dismiss() {
      set({ ...state, phase: 'idle' });
    },
  };
}
