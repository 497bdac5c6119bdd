// The sync client's commands, one wrapper each, with the arguments exactly as the back end reads
// them. Every sync screen and the schedule reach the account and the synced folders through here.
import { call } from '../bridge/clients';

/** An optional device name is left out when blank, so the back end applies its own default. */
function withDeviceName<T extends object>(args: T, deviceName: string): T & { deviceName?: string } {
  const name = deviceName.trim();
  return name === '' ? args : { ...args, deviceName: name };
}

export const syncApi = {
  status: () => call('sync_state'),
  beginRegistration: (email: string) => call('sync_begin_registration', { email }),
  confirmEmail: (code: string) => call('sync_confirm_email', { code }),
  setPassphrase: (passphrase: string, deviceName: string) =>
    call('sync_set_passphrase', withDeviceName({ passphrase }, deviceName)),
  changePassphrase: (totpCode: string, newPassphrase: string) => call('sync_change_passphrase', { totpCode, newPassphrase }),
  totpEnroll: () => call('sync_totp_enroll'),
  totpVerify: (code: string) => call('sync_totp_verify', { code }),
  login: (email: string, passphrase: string, deviceName: string) =>
    call('sync_login', withDeviceName({ email, passphrase }, deviceName)),
  recoveryLogin: (code: string) => call('sync_recovery_login', { code }),
  loginPersistKek: () => call('sync_login_persist_kek'),
  loginCancel: () => call('sync_login_cancel'),
  logout: () => call('sync_logout'),
  deleteAccount: (totpCode: string) => call('sync_account_delete', { totpCode }),
  listDevices: () => call('sync_list_devices'),
  revokeDevice: (id: string, totpCode: string) => call('sync_revoke_device', { id, totpCode }),
  resetRequest: (email: string, recoveryCode: string) => call('security_reset_request', { email, recoveryCode }),
  resetStatus: (resetId: string) => call('security_reset_status', { resetId }),
  resetCancel: (resetId: string, recoveryCode: string) => call('security_reset_cancel', { resetId, recoveryCode }),
  resetPending: () => call('security_reset_pending'),
  runNow: () => call('sync_now'),
  setServer: (url: string) => call('sync_set_base', { url }),
  unlock: () => call('sync_unlock'),
  persistKek: () => call('sync_persist_kek'),
  isDebugBuild: () => call('is_debug_build'),
  listRoots: () => call('sync_list_roots'),
  addRoot: (displayName: string, localPath: string) => call('sync_add_root', { displayName, localPath }),
  adoptRoot: (rootId: string, localPath: string) => call('sync_adopt_root', { rootId, localPath }),
  removeRoot: (rootId: string) => call('sync_remove_root', { rootId }),
  setRootEnabled: (rootId: string, enabled: boolean) => call('sync_set_root_enabled', { rootId, enabled }),
  watchRoots: (paths: string[]) => call('watch_sync_roots', { paths }),
  stopWatch: () => call('stop_sync_watch'),
};
