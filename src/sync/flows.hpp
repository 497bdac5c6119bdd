// The commands of the sync client: account stages, registration, second factor, sign-in,
// sign-out, passphrase change, account deletion, security reset and the background run. Each
// handler fetches the manager, does its flow and answers with the exact texts the page knows.
#pragma once

#include <string>

#include "core/command.hpp"
#include "sync/manager.hpp"

namespace vellumly::sync {

// Turns a sign-in's session answer into the next stage; an error text on failure.
Outcome<Done> complete_sign_in(SyncManager& m, std::string email, std::shared_ptr<crypto::SecretBytes> passphrase,
                               bool derive_key, account::SessionResponse answer);

core::Reply sync_state(core::Call& call);
core::Reply sync_unlock(core::Call& call);
core::Reply sync_now(core::Call& call);
core::Reply sync_begin_registration(core::Call& call);
core::Reply sync_confirm_email(core::Call& call);
core::Reply sync_set_passphrase(core::Call& call);
core::Reply sync_persist_kek(core::Call& call);
core::Reply sync_totp_enroll(core::Call& call);
core::Reply sync_totp_verify(core::Call& call);
core::Reply sync_login(core::Call& call);
core::Reply sync_recovery_login(core::Call& call);
core::Reply sync_login_persist_kek(core::Call& call);
core::Reply sync_login_cancel(core::Call& call);
core::Reply sync_logout(core::Call& call);
core::Reply sync_change_passphrase(core::Call& call);
core::Reply sync_account_delete(core::Call& call);
core::Reply sync_set_base(core::Call& call);
core::Reply sync_authenticate(core::Call& call);
core::Reply security_reset_request(core::Call& call);
core::Reply security_reset_status(core::Call& call);
core::Reply security_reset_cancel(core::Call& call);
core::Reply security_reset_pending(core::Call& call);

}  // namespace vellumly::sync
