// What every sync command handler starts from: the manager, the failure it answers with, and the
// status object several commands answer.
#pragma once

#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/command.hpp"
#include "sync/manager.hpp"

namespace vellumly::sync {

inline SyncManager& manager(core::Call& call) { return call.state<SyncManager>("sync"); }
[[noreturn]] inline void fail(std::string_view text) { throw core::CommandError(std::string(text)); }
[[noreturn]] inline void fail_api(const account::AccountApiError& e) { fail(error_text(e)); }
inline core::Json status_json(SyncManager& m) { return status_snapshot(m); }

// The key file of an account's keys, in its written form.
KekFile kek_file_of(const std::string& email, const crypto::SecretKey& kek, const account::KdfPinned& kdf,
                    std::string sealed_bundle_text);

}  // namespace vellumly::sync
