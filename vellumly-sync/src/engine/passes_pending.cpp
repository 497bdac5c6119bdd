// Placeholders until the pull, upload and push land: a run stops after the journal replay.
#include "vellumly-sync/engine.hpp"

namespace vellumly::sync {

SyncResult<Done> pull_changes(EngineContext&, RunReport&) { return SyncError::of(SyncErrorKind::Interrupted); }
SyncResult<Stale> upload_op(EngineContext&, std::size_t, RunReport&) {
  return SyncError::of(SyncErrorKind::Interrupted);
}
SyncResult<Stale> push_changes(EngineContext&, RunReport&) { return SyncError::of(SyncErrorKind::Interrupted); }
SyncResult<Done> queue_root_tombstones(EngineContext&, const Uuid&) {
  return SyncError::of(SyncErrorKind::RootNotHydrated);
}

}  // namespace vellumly::sync
