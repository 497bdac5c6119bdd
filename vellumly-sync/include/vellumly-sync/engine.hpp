// The three moves of a pass: bring the ledger's changes in, carry pending ops out, and turn
// local changes into new ops.
#pragma once

#include <cstddef>

#include "vellumly-sync/state.hpp"

namespace vellumly::sync {

// Whether the ledger refused a commit because this device's head is stale.
struct Stale {
  bool stale = false;
};

SyncResult<Done> pull_changes(EngineContext& context, RunReport& report);
// Carries the op at `index` of the pending list as far as it can.
SyncResult<Stale> upload_op(EngineContext& context, std::size_t index, RunReport& report);
// Stale set: push stopped so that another pass pulls first.
SyncResult<Stale> push_changes(EngineContext& context, RunReport& report);
// Journals a tombstone op for every indexed file of a removed root that has no op pending; the
// root must be present, marked and hydrated here.
SyncResult<Done> queue_root_tombstones(EngineContext& context, const Uuid& root_id);

}  // namespace vellumly::sync
