// The records the sync client's commands answer with, as the page reads them.

export type SyncStage =
  | 'signed_out'
  | 'locked'
  | 'email_sent'
  | 'email_verified'
  | 'awaiting_kek_persist'
  | 'session_expired'
  | 'awaiting_totp_enroll'
  | 'totp_shown'
  | 'login_totp'
  | 'awaiting_login_kek_persist'
  | 'signed_in';

/** What a run could not do for a file, and why: one sentence each, on any kind of outcome. */
export interface OutcomeWarnings {
  warnings?: string[];
}

export type SyncOutcome = OutcomeWarnings &
  (
    | {
        kind: 'success';
        uploaded: number;
        downloaded: number;
        renamed: number;
        deleted: number;
        conflictCopies: number;
        skippedTooLarge: number;
      }
    | { kind: 'ledger_alert'; fork: boolean }
    | { kind: 'auth_failed' }
    | { kind: 'offline' }
    | { kind: 'rate_limited'; retryAfterSecs: number | null }
    | { kind: 'quota_exceeded' }
    | { kind: 'upgrade_required'; minVersion: string | null }
    // `message` says what happened when the code alone does not (the file, the service's status).
    | { kind: 'failed'; code: string; message?: string }
  );

export interface SyncStatus {
  stage: SyncStage;
  email: string | null;
  syncRunning: boolean;
  lastOutcome: SyncOutcome | null;
  baseUrl: string;
  upgradeRequired: boolean;
  debugBaseOverride?: boolean;
  deviceNameDefault: string;
  holdsKeys: boolean;
}

export interface VaultRoot {
  rootId: string;
  displayName: string;
  localPath: string;
  enabled: boolean;
  hydrated: boolean;
  removed: boolean;
  version?: number;
  accountId?: string | null;
}

export interface SyncDevice {
  id: string;
  name: string;
  enrolledAt: string | null;
  current: boolean;
}

export interface TotpEnrolment {
  otpauthUri: string;
  secret: string;
}

export interface ResetTicket {
  resetId: string;
  completeAfter: string;
}

export interface ResetStatus {
  status: string;
  completeAfter?: string | null;
  cancellable?: boolean;
}

export interface PendingReset {
  resetId: string;
  email: string;
  completeAfter: string;
}
