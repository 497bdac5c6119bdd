import { describe, expect, it } from 'vitest';
import { deviceMessage, flowMessage, folderMessage, parseSyncError, resetMessage, unlockMessage } from './errors';
import { headerLabel, holdsKeysWarning, outcomeNotice, outcomeWarnings, relativeRunTime, stageChip, stageHint, statusAnnouncement } from './status';
import { passwordStrength } from './forms';
import { activeRootAt, cloudFolderLabel, folderNameOf, resetCountdown, sameLocalPath, sameNamedRoot, syncRelation } from './folders';
import { qrSquares } from './qr';
import type { SyncOutcome, SyncStage, VaultRoot } from '../../base/model';

describe('sync error texts', () => {
  it.each([
    ['rate_limited:30', 'rate_limited', 30],
    [':5', ':5', null],
    ['a:b', 'a:b', null],
    ['code:1.5', 'code', 1.5],
    ['x:', 'x:', null],
    ['totp_locked:0', 'totp_locked', 0],
    ['http://h:1/a:7', 'http://h:1/a', 7],
    ['network', 'network', null],
  ])('%j reads as code %j, wait %j', (text, code, retryAfter) => {
    expect(parseSyncError(text)).toEqual({ code, retryAfter });
    expect(parseSyncError(new Error(text))).toEqual({ code, retryAfter });
  });

  it('the flow table picks the column of the screen and falls back to the generic sentence', () => {
    const e = (text: string) => parseSyncError(text);
    const cases: [string, 'signin' | 'wizard' | 'screen', string][] = [
      ['rate_limited:30', 'signin', 'Too many attempts. Try again in 30 seconds.'],
      ['rate_limited', 'wizard', 'Too many attempts. Try again shortly.'],
      ['totp_locked:12', 'screen', 'Too many incorrect codes. Try again in 12 seconds.'],
      ['unauthorized', 'wizard', 'That session is no longer valid. Start over.'],
      ['unauthorized', 'signin', 'That session is no longer valid. Sign in again.'],
      ['wrong_stage', 'signin', 'This step is out of sync with your sign-in attempt. Try again.'],
      ['wrong_stage', 'wizard', 'This step is out of sync with your account setup. Try again or start over.'],
      ['wrong_stage', 'screen', 'Something went wrong (wrong stage).'],
      ['kek_not_durable', 'signin', 'Something went wrong (kek not durable).'],
      ['kek_not_durable', 'wizard', 'Your device key has not finished saving yet. Try again in a moment.'],
      ['sync_running', 'screen', 'A sync is in progress. Wait a moment and try again.'],
      ['weird_code:4', 'screen', 'Something went wrong (weird code). Try again in 4 seconds.'],
      ['constructor', 'signin', 'Something went wrong (constructor).'],
      ['keys_unavailable', 'screen', 'This device is missing the keys needed to change the password. Sign in again and retry.'],
    ];
    for (const [text, screen, message] of cases) expect(flowMessage(e(text), screen), `${text} on ${screen}`).toBe(message);
    expect(flowMessage(e('keys_unavailable'), 'signin', true)).toMatch(/^This device holds sync keys saved under a different email/);
    expect(flowMessage(e('keys_unavailable'), 'signin', false)).toMatch(/^This device does not hold the encryption keys/);
  });

  it('the other cards have tables of their own', () => {
    expect(unlockMessage(parseSyncError('auth_required'))).toBe('Still locked. Unlock your OS keyring or keychain, then retry.');
    expect(unlockMessage(parseSyncError('keyring_aead_failed'))).toBe('Still locked (keyring aead failed).');
    expect(deviceMessage(parseSyncError('totp_locked:9'))).toBe('Too many attempts. Try again in 9 seconds.');
    expect(deviceMessage(parseSyncError('rate_limited'))).toBe('Too many requests. Wait a moment and try again.');
    expect(deviceMessage(parseSyncError('signed_out'))).toBe('Your session ended. Sign in again.');
    expect(resetMessage(parseSyncError('rate_limited'))).toBe('Too many attempts. Try again shortly.');
    expect(resetMessage(parseSyncError('not_found'))).toBe('This reset is no longer active.');
    expect(folderMessage('root_not_hydrated')).toMatch(/^This device has not finished syncing that folder/);
    expect(folderMessage('engine says no')).toBe('engine says no');
    expect(folderMessage('')).toBe('Something went wrong.');
  });
});

describe('the header button', () => {
  const end = new Date(2026, 2, 4, 9, 5, 0).getTime();
  it.each([
    [null, 'never'],
    [-5_000, 'just now'],
    [44_000, 'just now'],
    [45_000, '1 minute ago'],
    [89_000, '1 minute ago'],
    [90_000, '2 minutes ago'],
    [89 * 60_000, '1 hour ago'],
    [59 * 60_000, '59 minutes ago'],
    [23 * 3_600_000, '23 hours ago'],
    [24 * 3_600_000, 'at 09:05'],
  ])('a run that ended %j ms ago reads %j', (elapsed, text) => {
    expect(relativeRunTime(elapsed === null ? null : end, end + (elapsed ?? 0))).toBe(text);
  });

  const outcomes: [SyncOutcome | null, string, string][] = [
    [null, 'idle', 'Not synced yet'],
    [{ kind: 'success', uploaded: 1, downloaded: 0, renamed: 0, deleted: 0, conflictCopies: 0, skippedTooLarge: 0 }, 'ok', 'Synced just now'],
    [{ kind: 'offline' }, 'warn', 'Offline'],
    [{ kind: 'rate_limited', retryAfterSecs: 3 }, 'warn', 'Rate limited'],
    [{ kind: 'auth_failed' }, 'error', 'Signed out'],
    [{ kind: 'quota_exceeded' }, 'error', 'Storage full'],
    [{ kind: 'ledger_alert', fork: true }, 'error', 'Sync paused'],
    [{ kind: 'upgrade_required', minVersion: '2.0' }, 'error', 'Update needed'],
    [{ kind: 'failed', code: 'x' }, 'error', 'Sync failed'],
    [{ kind: 'success', uploaded: 0, downloaded: 0, renamed: 0, deleted: 0, conflictCopies: 0, skippedTooLarge: 0, warnings: ['w'] }, 'warn', 'Synced just now, 1 warning'],
    [{ kind: 'success', uploaded: 0, downloaded: 0, renamed: 0, deleted: 0, conflictCopies: 0, skippedTooLarge: 1, warnings: ['w', 'v'] }, 'warn', 'Synced just now, 2 warnings'],
    [{ kind: 'failed', code: 'tampered_blob', message: 'm', warnings: ['m'] }, 'error', 'Sync failed'],
  ];
  it.each(outcomes)('outcome %j shows %s %j', (lastOutcome, tone, label) => {
    expect(headerLabel({ stage: 'signed_in', syncRunning: false, lastOutcome }, end, end + 1000)).toEqual({ tone, label });
  });
  it('a success whose end this window did not see says "Synced", never "Synced never"', () => {
    const lastOutcome = { kind: 'success', uploaded: 39, downloaded: 0, renamed: 0, deleted: 0, conflictCopies: 0, skippedTooLarge: 0 } as const;
    expect(headerLabel({ stage: 'signed_in', syncRunning: false, lastOutcome }, null, 0)).toEqual({ tone: 'ok', label: 'Synced' });
  });
  it('with no folder marked, a success or no run yet says so; a failure still shows', () => {
    const success = { kind: 'success', uploaded: 1, downloaded: 0, renamed: 0, deleted: 0, conflictCopies: 0, skippedTooLarge: 0 } as const;
    const cases: [SyncOutcome | null, number | null, boolean, string][] = [
      [success, 0, false, 'No Folders Marked'],
      [null, 0, false, 'No Folders Marked'],
      [success, null, false, 'Synced just now'],
      [success, 2, false, 'Synced just now'],
      [{ kind: 'offline' }, 0, false, 'Offline'],
      [success, 0, true, 'Syncing'],
    ];
    for (const [lastOutcome, marked, syncRunning, label] of cases) {
      expect(headerLabel({ stage: 'signed_in', syncRunning, lastOutcome }, end, end + 1000, marked).label).toBe(label);
    }
  });
  it('running and signed-out states come before the outcome', () => {
    const lastOutcome = { kind: 'offline' } as const;
    expect(headerLabel({ stage: 'signed_in', syncRunning: true, lastOutcome }, null, 0)).toEqual({ tone: 'busy', label: 'Syncing' });
    expect(headerLabel({ stage: 'locked', syncRunning: true, lastOutcome }, null, 0)).toEqual({ tone: 'idle', label: 'Not signed in' });
  });
});

describe('the status card', () => {
  const stages: [SyncStage, string, string, string | null][] = [
    ['signed_out', 'Not Set Up', 'info', null],
    ['locked', 'Locked', 'danger', 'The device keyring is locked or unavailable, so sync cannot start. Unlock it and retry.'],
    ['session_expired', 'Sign In Needed', 'warning', 'Sign in again to resume sync. Your local files were not touched.'],
    ['email_sent', 'Setting Up', 'info', 'Finish the steps below to turn on sync.'],
    ['totp_shown', 'Setting Up', 'info', 'Finish the steps below to turn on sync.'],
    ['login_totp', 'Signing In', 'info', 'Enter your two-factor code to finish signing in.'],
    ['awaiting_login_kek_persist', 'Signing In', 'info', 'Securing this device to finish signing in.'],
    ['signed_in', 'Synced', 'success', 'Sync runs across every device signed in to this account (a@b.c).'],
  ];
  it.each(stages)('stage %s: chip %j (%s) and its hint', (stage, label, tone, hint) => {
    const status = { stage, syncRunning: false, upgradeRequired: false, email: 'a@b.c' };
    expect(stageChip(status, false)).toEqual({ label, tone });
    expect(stageHint(status, false)).toBe(hint);
  });
  it('a run, the busy flag and a required update change the chip', () => {
    const status = { stage: 'signed_in' as const, syncRunning: false, upgradeRequired: false, email: null };
    expect(stageChip({ ...status, syncRunning: true }, false)).toEqual({ label: 'Syncing', tone: 'info' });
    expect(stageHint(status, true)).toBe('Syncing now...');
    expect(stageHint(status, false)).toBe('Sync runs across every device signed in to this account.');
    expect(stageChip({ ...status, upgradeRequired: true }, false)).toEqual({ label: 'Update Needed', tone: 'danger' });
  });
  it.each([
    // Marked folders (null: not listed yet), running, the chip and the hint's end.
    [0, false, 'No Folders Marked', 'this account. Nothing syncs until you mark a folder below.'],
    [2, false, 'Synced', 'this account.'],
    [null, false, 'Synced', 'this account.'],
    [0, true, 'Syncing', 'Syncing now...'],
  ] as const)('with %j folders marked (running %s) the chip says %j', (marked, syncRunning, label, hintEnd) => {
    const status = { stage: 'signed_in' as const, syncRunning, upgradeRequired: false, email: null };
    expect(stageChip(status, false, marked).label).toBe(label);
    expect(stageHint(status, false, marked)?.endsWith(hintEnd)).toBe(true);
  });

  const success = (parts: Partial<Record<string, number>>): SyncOutcome => ({
    kind: 'success',
    uploaded: 0,
    downloaded: 0,
    renamed: 0,
    deleted: 0,
    conflictCopies: 0,
    skippedTooLarge: 0,
    ...parts,
  });
  it.each([
    [success({}), 'success', 'Everything is up to date.'],
    [success({ conflictCopies: 1 }), 'success', 'Last sync: 1 conflict copy kept.'],
    [success({ uploaded: 2, deleted: 1, conflictCopies: 3, skippedTooLarge: 1 }), 'success', 'Last sync: 2 uploaded, 1 deleted, 3 conflict copies kept, 1 skipped (too large).'],
    [{ kind: 'rate_limited', retryAfterSecs: null }, 'info', 'The server asked us to slow down. Syncing will resume automatically in a moment.'],
    [{ kind: 'rate_limited', retryAfterSecs: 20 }, 'info', 'The server asked us to slow down. Syncing will resume automatically in about 20 seconds.'],
    [{ kind: 'failed', code: 'disk_full' }, 'warning', 'The last sync did not complete (disk full). You can try again.'],
    [{ kind: 'failed', code: 'tampered_blob', message: 'blob for x' }, 'danger', 'Sync stopped at a file whose download failed its integrity check, so it may have been altered on the server. Nothing on this device was changed for it; sync tries again on every run and goes on past the file once it can take it.'],
    [{ kind: 'failed', code: 'blob_missing' }, 'warning', 'Sync stopped at a file whose contents are missing on the server. Nothing on this device was changed for it; sync tries again on every run and goes on past the file once it can take it.'],
    [{ kind: 'failed', code: 'file_not_placed' }, 'warning', 'Sync stopped at a file it cannot place on this device. Deal with the cause named below, then sync again. Nothing on this device was changed for it; sync tries again on every run and goes on past the file once it can take it.'],
    [{ kind: 'failed', code: 'service_error', message: 'the sync service answered with status 503' }, 'info', 'The sync server had a problem (the sync service answered with status 503). Your notes are safe on this device; sync tries again shortly.'],
    [{ kind: 'failed', code: 'service_refused', message: 'the sync service answered with status 403' }, 'warning', 'The sync server refused the last sync (the sync service answered with status 403). You can try again.'],
    [{ kind: 'upgrade_required', minVersion: null }, 'danger', 'This version of Vellumly is too old to sync. Update the app, then relaunch to continue.'],
    [{ kind: 'ledger_alert', fork: false }, 'danger', 'Sync is paused: a data integrity check on the sync history failed. Local files are safe; further sync is held until this is resolved.'],
  ] as [SyncOutcome, string, string][])('outcome %j: %s notice', (outcome, tone, text) => {
    expect(outcomeNotice(outcome)).toEqual({ tone, text });
  });

  it.each([
    [success({}), []],
    [{ ...success({}), warnings: ["kept locally edited '/n/a.md' that was deleted on another device"] }, ["kept locally edited '/n/a.md' that was deleted on another device"]],
    // The file a run stopped at comes first and once, whatever order the run listed it in.
    [{ kind: 'failed', code: 'tampered_blob', message: 'held', warnings: ['other', 'held'] }, ['held', 'other']],
    [{ kind: 'failed', code: 'file_not_placed', message: 'held' }, ['held']],
    // A service status is the notice's own detail, not a file to list.
    [{ kind: 'failed', code: 'service_error', message: 'status 503' }, []],
  ] as [SyncOutcome, string[]][])('outcome %j lists %j', (outcome, lines) => {
    expect(outcomeWarnings(outcome)).toEqual(lines);
  });

  it('announcements speak only for the kinds that have a line', () => {
    expect(statusAnnouncement(true, 'offline')).toEqual({ text: 'Syncing', assertive: false });
    expect(statusAnnouncement(false, 'quota_exceeded')).toEqual({ text: 'Sync storage is full', assertive: true });
    expect(statusAnnouncement(false, 'rate_limited')).toBeNull();
    expect(statusAnnouncement(false, null)).toBeNull();
  });

  it('the warning before replacing held keys names the account when it can', () => {
    expect(holdsKeysWarning('a@b.c')).toMatch(/^Creating a new account here will remove a@b\.c's sync keys/);
    expect(holdsKeysWarning(null)).toMatch(/remove the existing account's sync keys/);
  });
});

describe('account forms', () => {
  it.each([
    ['', null],
    ['abcdefghi', 'Too Short'],
    ['abcdefghij', 'Weak'],
    ['abcdefghijklmn', 'Weak'],
    ['abcdefghijklm1', 'Good'],
    ['abcdefghijklmnopqrs1', 'Good'],
    ['abcdefghijklmnopqr1!', 'Strong'],
    ['abcdefghijklmnopqR1', 'Good'],
  ])('%j is rated %j', (password, label) => {
    expect(passwordStrength(password)?.label ?? null).toBe(label);
  });

  it('the QR code has a quiet zone of four modules and only unit squares inside it', () => {
    const { size, squares } = qrSquares('otpauth://totp/Vellumly:a%40b.c?secret=JBSWY3DPEHPK3PXP&issuer=Vellumly');
    expect(size).toBeGreaterThanOrEqual(21 + 8);
    expect(Math.min(...squares.map((s) => Math.min(s.x, s.y)))).toBe(4);
    expect(Math.max(...squares.map((s) => Math.max(s.x, s.y)))).toBe(size - 5);
    // The finder pattern's corner module is dark.
    expect(squares).toContainEqual({ x: 4, y: 4 });
  });
});

describe('synced folders', () => {
  it.each([
    ['/home/u/Dropbox/Notes', 'Dropbox'],
    ['/home/u/Library/Mobile Documents/x', 'iCloud Drive'],
    ['/home/u/iCloud-dropbox', 'iCloud Drive'],
    ['/home/u/OneDrive', 'OneDrive'],
    ['/srv/SyncThing/a', 'Syncthing'],
    ['/home/u/Notes', null],
  ])('%j is labelled %j', (path, label) => expect(cloudFolderLabel(path)).toBe(label));

  it.each([
    ['/home/u/Notes', 'Notes'],
    ['/home/u/Notes///', 'Notes'],
    ['C:\\Users\\u\\Notes\\', 'Notes'],
    ['/', '/'],
    [' /a/b ', 'b'],
  ])('the folder name of %j is %j', (path, name) => expect(folderNameOf(path)).toBe(name));

  it('local paths compare as the back end compares roots', () => {
    const same: [string, string, boolean][] = [
      ['/home/u/Notes/', '/home/u/Notes', true],
      ['/home//u/./Notes', '/home/u/Notes', true],
      ['/home/u/notes', '/home/u/Notes', false],
      ['/home/u/a\\b', '/home/u/a/b', false],
      ['home/u', '/home/u', false],
    ];
    for (const [a, b, equal] of same) expect(sameLocalPath(a, b), `${a} vs ${b}`).toBe(equal);
  });

  const root = (rootId: string, displayName: string, localPath: string, removed = false): VaultRoot => ({
    rootId,
    displayName,
    localPath,
    removed,
    enabled: true,
    hydrated: true,
  });
  it('finds the root of a folder, one of the same name and how a folder relates to the roots', () => {
    const roots = [root('r1', 'Notes', '/home/u/Notes/'), root('r2', 'Old', '/home/u/Old', true)];
    expect(activeRootAt(roots, '/home/u/Notes')?.rootId).toBe('r1');
    expect(activeRootAt(roots, '/home/u/Old')).toBeUndefined();
    expect(sameNamedRoot(roots, ' notes ', '/mnt/Notes')?.rootId).toBe('r1');
    expect(sameNamedRoot(roots, 'Notes', '/home/u//Notes')).toBeUndefined();
    expect(sameNamedRoot(roots, 'Old', '/mnt/Old')).toBeUndefined();
    const synced = ['/home/u/Notes/'];
    expect(syncRelation('/home/u/Notes', synced)).toBe('root');
    expect(syncRelation('/home/u/Notes/a/b', synced)).toBe('inside');
    expect(syncRelation('/home/u/Notes2', synced)).toBe('none');
  });

  it.each([
    [0, 'any time now'],
    [-60_000, 'any time now'],
    [(2 * 86_400 + 3 * 3600 + 59) * 1000, '2 days, 3 hours'],
    [(86_400 + 3600) * 1000, '1 day, 1 hour'],
    [(3600 + 60) * 1000, '1 hour, 1 minute'],
    [(5 * 3600 + 2 * 60 + 30) * 1000, '5 hours, 2 minutes'],
    [30_000, '0 hours, 0 minutes'],
  ])('a reset %j ms away reads %j', (left, text) => {
    const now = Date.UTC(2026, 0, 1);
    expect(resetCountdown(new Date(now + left).toISOString(), now)).toBe(text);
  });
});
