// The page's one update store, wired to the shell's updater and process plugins.
import { checkForUpdate, downloadAndInstallUpdate, relaunch } from '../../base/bridge';
import { createUpdateStore } from './store';

export const updateStore = createUpdateStore({
  check: checkForUpdate,
  downloadAndInstall: downloadAndInstallUpdate,
  restart: relaunch,
});

export { UPDATE_CHECK_INTERVAL_MS } from './store';
export { OPEN_REPORT_EVENT, openReport } from './report';

import { writable } from 'svelte/store';
/** The About box, opened by the brand button and the palette's "About". */
export const aboutOpen = writable(false);
