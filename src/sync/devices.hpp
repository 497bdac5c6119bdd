// The devices enrolled in the signed-in account: listed, and revoked with a second-factor code.
#pragma once

#include "core/command.hpp"

namespace vellumly::sync {

core::Reply sync_list_devices(core::Call& call);
core::Reply sync_revoke_device(core::Call& call);

}  // namespace vellumly::sync
