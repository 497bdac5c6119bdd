// How sync commands fail, and the sentence each screen shows for a failure. A failure is a code,
// sometimes followed by ":" and a number of seconds to wait.
import { errorText } from '../../base/bridge';

export interface SyncCommandError {
  code: string;
  retryAfter: number | null;
}

/** Splits "code:seconds" at its last colon; anything else is a code of its own. */
export function parseSyncError(error: unknown): SyncCommandError {
  const text = errorText(error);
  const cut = text.lastIndexOf(':');
  if (cut > 0) {
    const tail = text.slice(cut + 1);
    const seconds = tail.trim() === '' ? NaN : Number(tail);
    if (Number.isFinite(seconds)) return { code: text.slice(0, cut), retryAfter: seconds };
  }
  return { code: text, retryAfter: null };
}

/** A code shown as a fallback reads with blanks for its underscores. */
export function codeWords(code: string): string {
  return code.replace(/_/g, ' ');
}

function wait(error: SyncCommandError, fallback: string): string {
  return error.retryAfter !== null ? ` Try again in ${error.retryAfter} seconds.` : fallback;
}

/** The three screens that share one table of sentences. */
export type FlowScreen = 'signin' | 'wizard' | 'screen';

type Row = string | ((e: SyncCommandError, ctx: { holdsKeys: boolean }) => string);
type Columns = Partial<Record<FlowScreen, Row>> | Row;

const FLOW_MESSAGES: Record<string, Columns> = {
  network: 'Could not reach the server. Check your connection and try again.',
  rate_limited: (e) => `Too many attempts.${wait(e, ' Try again shortly.')}`,
  totp_locked: (e) => `Too many incorrect codes.${wait(e, ' Try again shortly.')}`,
  invalid_credentials: 'That email or password was not recognized.',
  invalid_code: 'That code is incorrect or has expired.',
  unauthorized: {
    signin: 'That session is no longer valid. Sign in again.',
    screen: 'That session is no longer valid. Sign in again.',
    wizard: 'That session is no longer valid. Start over.',
  },
  auth_required: 'The device keyring is locked or unavailable. Unlock it and retry.',
  protocol: 'The server sent an unexpected response. Try again.',
  server_error: 'The server had a problem handling that request. Try again shortly.',
  upgrade_required: 'This version of Vellumly is too old for the sync server. Update the app, then try again.',
  wrong_stage: {
    signin: 'This step is out of sync with your sign-in attempt. Try again.',
    wizard: 'This step is out of sync with your account setup. Try again or start over.',
  },
  totp_not_enrolled: {
    signin:
      'This account has not finished setting up two-factor authentication. Sign in from the device where the account was created to finish setup.',
  },
  keys_unavailable: {
    signin: (_e, { holdsKeys }) =>
      holdsKeys
        ? 'This device holds sync keys saved under a different email for this account. Sign out here to clear them, then sign in again.'
        : 'This device does not hold the encryption keys for this account yet. Sign in from a device that has already set up sync for this account.',
    screen: 'This device is missing the keys needed to change the password. Sign in again and retry.',
  },
  account_switch_requires_logout: {
    signin: "This device holds another account's data. Sign out here first, then sign in with the other account.",
  },
  unlock_required: { signin: 'This device has locked account data for this account. Unlock it to continue.' },
  kek_not_durable: { wizard: 'Your device key has not finished saving yet. Try again in a moment.' },
  bad_url: { screen: 'Enter a valid URL starting with http:// or https://.' },
  debug_only: { screen: 'This build does not allow overriding the sync server.' },
  session_changed: { screen: 'Your session changed during the update. Sign in again and retry.' },
  bundle_version: { screen: 'This account needs an app update before its password can be changed.' },
  weak_passphrase: { screen: 'Choose a password of at least 10 characters.' },
  passphrase_changed_session_ended: {
    screen: 'Your new password is now active. Your session ended during the update; sign in again with the new password.',
  },
  passphrase_changed_local_save_failed: {
    screen: 'Your new password is now active on the server, but this device could not save it. Sign in again with the new password.',
  },
  sync_running: { screen: 'A sync is in progress. Wait a moment and try again.' },
};

function genericMessage(e: SyncCommandError): string {
  return `Something went wrong (${codeWords(e.code)}).${e.retryAfter !== null ? ` Try again in ${e.retryAfter} seconds.` : ''}`;
}

/** The sentence the sign-in panel, the registration wizard or the Sync screen shows. */
export function flowMessage(e: SyncCommandError, screen: FlowScreen, holdsKeys = false): string {
  const columns = Object.hasOwn(FLOW_MESSAGES, e.code) ? FLOW_MESSAGES[e.code] : undefined;
  const row = typeof columns === 'object' ? columns[screen] : columns;
  if (row === undefined) return genericMessage(e);
  return typeof row === 'string' ? row : row(e, { holdsKeys });
}

export function unlockMessage(e: SyncCommandError): string {
  switch (e.code) {
    case 'auth_required':
      return 'Still locked. Unlock your OS keyring or keychain, then retry.';
    case 'secrets_corrupt':
      return 'Your saved device key could not be read. This is unusual; if retrying does not help, sign out and set up sync again on this device.';
    case 'network':
      return 'Could not reach the server. Check your connection and try again.';
    default:
      return `Still locked (${codeWords(e.code)}).${e.retryAfter !== null ? ` Try again in ${e.retryAfter} seconds.` : ''}`;
  }
}

const FOLDER_MESSAGES: Record<string, string> = {
  not_signed_in: 'You need to be signed in to manage synced folders.',
  unknown_root: 'That synced folder is no longer available to map to. It may already have been removed.',
  bad_root_id: 'Something went wrong identifying that folder. Try again.',
  root_not_hydrated:
    'This device has not finished syncing that folder, so it cannot free its cloud storage. Let it finish syncing first, or remove the folder from a device that already holds all of it.',
  sync_running: 'A sync is already in progress. Wait for it to finish, then try again.',
  session_expired: 'Your session expired. Sign in again, then try removing the folder.',
  offline: 'Could not reach the sync server. Check your connection and try again.',
  quota: 'The sync server is over its storage quota. Try again later.',
};

/** Synced folders read the whole error text as the code. */
export function folderMessage(error: unknown): string {
  const text = errorText(error);
  if (Object.hasOwn(FOLDER_MESSAGES, text)) return FOLDER_MESSAGES[text]!;
  return text === '' ? 'Something went wrong.' : text;
}

export function deviceMessage(e: SyncCommandError): string {
  switch (e.code) {
    case 'invalid_code':
      return 'That code is not right. Check your authenticator and try again.';
    case 'totp_locked':
      return `Too many attempts.${wait(e, ' Wait a moment and try again.')}`;
    case 'rate_limited':
      return `Too many requests.${wait(e, ' Wait a moment and try again.')}`;
    case 'not_found':
      return 'That device is no longer on the account.';
    case 'unauthorized':
    case 'session_expired':
    case 'signed_out':
    case 'not_signed_in':
      return 'Your session ended. Sign in again.';
    case 'network':
      return 'Could not reach the server. Check your connection.';
    case 'upgrade_required':
      return flowMessage(e, 'screen');
    case 'bad_device_id':
      return 'That device could not be identified.';
    default:
      return 'Something went wrong. Try again.';
  }
}

export function resetMessage(e: SyncCommandError): string {
  switch (e.code) {
    case 'unauthorized':
      return 'That email and recovery code do not match.';
    case 'rate_limited':
      return `Too many attempts.${wait(e, ' Try again shortly.')}`;
    case 'device_enrolled':
      return 'You are still signed in on a device. Sign out everywhere first, then start the reset.';
    case 'not_found':
      return 'This reset is no longer active.';
    case 'already_completed':
      return 'This reset has already begun and can no longer be cancelled. If this was not you, contact support immediately.';
    case 'malformed':
      return 'Enter a valid email address.';
    case 'bad_reset_id':
      return 'That reset code is not valid.';
    case 'network':
      return 'Could not reach the server. Check your connection.';
    default:
      return 'Something went wrong. Try again.';
  }
}
