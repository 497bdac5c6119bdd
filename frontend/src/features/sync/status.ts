// What the header and the Sync screen say about the account and the last run: pure functions of
// the status the back end reports.
import type { SyncOutcome, SyncStage, SyncStatus } from '../../base/model';

export const SETUP_STAGES: readonly SyncStage[] = [
  'email_sent',
  'email_verified',
  'awaiting_kek_persist',
  'awaiting_totp_enroll',
  'totp_shown',
];
export const FLOW_STAGES: readonly SyncStage[] = [...SETUP_STAGES, 'login_totp', 'awaiting_login_kek_persist'];

export const isSetupStage = (stage: string): boolean => (SETUP_STAGES as readonly string[]).includes(stage);
export const isFlowStage = (stage: string): boolean => (FLOW_STAGES as readonly string[]).includes(stage);

export type HeaderTone = 'ok' | 'busy' | 'warn' | 'error' | 'idle';

/** How long ago a run ended, in the header's words. */
export function relativeRunTime(endedAt: number | null, now: number): string {
  if (endedAt === null) return 'never';
  const seconds = Math.max(0, Math.round((now - endedAt) / 1000));
  if (seconds < 45) return 'just now';
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return minutes === 1 ? '1 minute ago' : `${minutes} minutes ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return hours === 1 ? '1 hour ago' : `${hours} hours ago`;
  const at = new Date(endedAt);
  const two = (n: number) => String(n).padStart(2, '0');
  return `at ${two(at.getHours())}:${two(at.getMinutes())}`;
}

export const NO_FOLDERS_CHIP = 'No Folders Marked';
export const NO_FOLDERS_HINT = 'Nothing syncs until you mark a folder below.';

const OUTCOME_HEADER: Record<Exclude<SyncOutcome['kind'], 'success'>, [HeaderTone, string]> = {
  offline: ['warn', 'Offline'],
  rate_limited: ['warn', 'Rate limited'],
  auth_failed: ['error', 'Signed out'],
  quota_exceeded: ['error', 'Storage full'],
  ledger_alert: ['error', 'Sync paused'],
  upgrade_required: ['error', 'Update needed'],
  failed: ['error', 'Sync failed'],
};

/**
 * The header button's word or two. `markedFolders` is how many folders the account syncs (null
 * until listed): with none, a run that "succeeded" synced nothing, and "Synced" would say otherwise.
 */
export function headerLabel(
  status: Pick<SyncStatus, 'stage' | 'syncRunning' | 'lastOutcome'>,
  endedAt: number | null,
  now: number,
  markedFolders: number | null = null,
): { tone: HeaderTone; label: string } {
  if (status.stage !== 'signed_in') return { tone: 'idle', label: 'Not signed in' };
  if (status.syncRunning) return { tone: 'busy', label: 'Syncing' };
  const outcome = status.lastOutcome;
  if (markedFolders === 0 && (!outcome || outcome.kind === 'success')) return { tone: 'idle', label: NO_FOLDERS_CHIP };
  if (!outcome) return { tone: 'idle', label: 'Not synced yet' };
  if (outcome.kind === 'success') {
    const count = outcome.warnings?.length ?? 0;
    // A run that ended before this window saw it has no time here: "Synced never" would contradict it.
    const synced = endedAt === null ? 'Synced' : `Synced ${relativeRunTime(endedAt, now)}`;
    if (count === 0) return { tone: 'ok', label: synced };
    return { tone: 'warn', label: `${synced}, ${count === 1 ? '1 warning' : `${count} warnings`}` };
  }
  const [tone, label] = OUTCOME_HEADER[outcome.kind] ?? ['error', 'Sync failed'];
  return { tone, label };
}

export type ChipTone = 'danger' | 'info' | 'success' | 'warning';

/**
 * The card's chip. `markedFolders` is how many folders the account syncs (null until listed): a
 * signed-in account with none has synced nothing, and "Synced" would say otherwise.
 */
export function stageChip(
  status: Pick<SyncStatus, 'stage' | 'syncRunning' | 'upgradeRequired'>,
  busy: boolean,
  markedFolders: number | null = null,
): { label: string; tone: ChipTone } {
  if (status.upgradeRequired) return { label: 'Update Needed', tone: 'danger' };
  switch (status.stage) {
    case 'signed_in':
      if (busy || status.syncRunning) return { label: 'Syncing', tone: 'info' };
      return markedFolders === 0 ? { label: NO_FOLDERS_CHIP, tone: 'info' } : { label: 'Synced', tone: 'success' };
    case 'locked':
      return { label: 'Locked', tone: 'danger' };
    case 'session_expired':
      return { label: 'Sign In Needed', tone: 'warning' };
    case 'login_totp':
    case 'awaiting_login_kek_persist':
      return { label: 'Signing In', tone: 'info' };
    default:
      return isSetupStage(status.stage) ? { label: 'Setting Up', tone: 'info' } : { label: 'Not Set Up', tone: 'info' };
  }
}

export function stageHint(status: Pick<SyncStatus, 'stage' | 'syncRunning' | 'email'>, busy: boolean, markedFolders: number | null = null): string | null {
  switch (status.stage) {
    case 'signed_in': {
      if (busy || status.syncRunning) return 'Syncing now...';
      const base = `Sync runs across every device signed in to this account${status.email ? ` (${status.email})` : ''}.`;
      return markedFolders === 0 ? `${base} ${NO_FOLDERS_HINT}` : base;
    }
    case 'locked':
      return 'The device keyring is locked or unavailable, so sync cannot start. Unlock it and retry.';
    case 'session_expired':
      return 'Sign in again to resume sync. Your local files were not touched.';
    case 'login_totp':
      return 'Enter your two-factor code to finish signing in.';
    case 'awaiting_login_kek_persist':
      return 'Securing this device to finish signing in.';
    default:
      return isSetupStage(status.stage) ? 'Finish the steps below to turn on sync.' : null;
  }
}

export type NoticeTone = 'success' | 'danger' | 'info' | 'warning';

export function upgradeNotice(minVersion: string | null): { title: string; text: string } {
  const rest = 'Your notes are safe on this device; update Vellumly and relaunch to resume syncing.';
  return {
    title: 'Update Vellumly To Keep Syncing',
    text: minVersion
      ? `The sync server now requires version ${minVersion} or newer. ${rest}`
      : `The sync server now requires a newer version of Vellumly. ${rest}`,
  };
}

function successText(o: Extract<SyncOutcome, { kind: 'success' }>): string {
  const parts: string[] = [];
  if (o.uploaded) parts.push(`${o.uploaded} uploaded`);
  if (o.downloaded) parts.push(`${o.downloaded} downloaded`);
  if (o.renamed) parts.push(`${o.renamed} renamed`);
  if (o.deleted) parts.push(`${o.deleted} deleted`);
  if (o.conflictCopies) parts.push(o.conflictCopies === 1 ? '1 conflict copy kept' : `${o.conflictCopies} conflict copies kept`);
  if (o.skippedTooLarge) parts.push(`${o.skippedTooLarge} skipped (too large)`);
  return parts.length === 0 ? 'Everything is up to date.' : `Last sync: ${parts.join(', ')}.`;
}

/** The notice under the status card for the last run. */
export function outcomeNotice(o: SyncOutcome): { tone: NoticeTone; text: string } {
  switch (o.kind) {
    case 'success':
      return { tone: 'success', text: successText(o) };
    case 'ledger_alert':
      return {
        tone: 'danger',
        text: o.fork
          ? 'Sync is paused: a conflicting sync history was detected. Local files are safe; further sync is held until this is resolved.'
          : 'Sync is paused: a data integrity check on the sync history failed. Local files are safe; further sync is held until this is resolved.',
      };
    case 'auth_failed':
      return { tone: 'danger', text: 'Your last sign-in was rejected by the server. Sign in again to resume sync.' };
    case 'offline':
      return { tone: 'info', text: 'The last sync attempt could not reach the server. It will retry once you are back online.' };
    case 'rate_limited':
      return {
        tone: 'info',
        text:
          o.retryAfterSecs !== null && o.retryAfterSecs !== undefined
            ? `The server asked us to slow down. Syncing will resume automatically in about ${o.retryAfterSecs} seconds.`
            : 'The server asked us to slow down. Syncing will resume automatically in a moment.',
      };
    case 'quota_exceeded':
      return { tone: 'warning', text: 'The sync plan storage limit has been reached. Free up space to continue syncing.' };
    case 'upgrade_required':
      return {
        tone: 'danger',
        text: o.minVersion
          ? `This version of Vellumly is too old to sync. Update to version ${o.minVersion} or newer, then relaunch to continue.`
          : 'This version of Vellumly is too old to sync. Update the app, then relaunch to continue.',
      };
    case 'failed':
      return failedNotice(o);
  }
}

const HELD_AT_FILE = 'Nothing on this device was changed for it; sync tries again on every run and goes on past the file once it can take it.';

function failedNotice(o: Extract<SyncOutcome, { kind: 'failed' }>): { tone: NoticeTone; text: string } {
  switch (o.code) {
    case 'tampered_blob':
      return {
        tone: 'danger',
        text: `Sync stopped at a file whose download failed its integrity check, so it may have been altered on the server. ${HELD_AT_FILE}`,
      };
    case 'blob_missing':
      return { tone: 'warning', text: `Sync stopped at a file whose contents are missing on the server. ${HELD_AT_FILE}` };
    case 'file_not_placed':
      return {
        tone: 'warning',
        text: `Sync stopped at a file it cannot place on this device. Deal with the cause named below, then sync again. ${HELD_AT_FILE}`,
      };
    case 'service_error':
      return {
        tone: 'info',
        text: `The sync server had a problem${o.message ? ` (${o.message})` : ''}. Your notes are safe on this device; sync tries again shortly.`,
      };
    case 'service_refused':
      return { tone: 'warning', text: `The sync server refused the last sync${o.message ? ` (${o.message})` : ''}. You can try again.` };
    default:
      return { tone: 'warning', text: `The last sync did not complete (${o.code.replace(/_/g, ' ')}). You can try again.` };
  }
}

/** The lines listed under the notice: the run's warnings, with the failed file first. */
export function outcomeWarnings(o: SyncOutcome): string[] {
  const lines = [...(o.warnings ?? [])];
  if (o.kind === 'failed' && o.message && ['tampered_blob', 'blob_missing', 'file_not_placed'].includes(o.code)) {
    return [o.message, ...lines.filter((w) => w !== o.message)];
  }
  return lines;
}

/** The screen-reader line for a change of (running, last outcome kind); null says nothing. */
export function statusAnnouncement(running: boolean, kind: string | null): { text: string; assertive: boolean } | null {
  if (running) return { text: 'Syncing', assertive: false };
  switch (kind) {
    case 'success':
      return { text: 'Synced', assertive: false };
    case 'offline':
      return { text: 'Offline, sync paused', assertive: false };
    case 'auth_failed':
      return { text: 'Sync needs you to sign in again', assertive: true };
    case 'quota_exceeded':
      return { text: 'Sync storage is full', assertive: true };
    case 'ledger_alert':
    case 'failed':
      return { text: 'Sync error', assertive: true };
    case 'upgrade_required':
      return { text: 'Sync needs an app update', assertive: true };
    default:
      return null;
  }
}

export const HOLDS_KEYS_TITLE = 'This Device Already Holds An Account';
export function holdsKeysWarning(email: string | null): string {
  const owner = email ? `${email}'s` : "the existing account's";
  return `Creating a new account here will remove ${owner} sync keys from this device. That account's synced data stays safe on the server, but this device will no longer be able to unlock it without signing in again. This cannot be undone on this device.`;
}
