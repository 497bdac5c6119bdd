/*
 * Hands a run's inputs to the vault engine and returns its outcome as ordered JSON, moving the key
 * out.
 */
#include "sync/manager.hpp"

namespace vellumly::sync {

OrderedJson engine_run(RunInputs& in) {
  const vault::SyncOutcome outcome = vault::run_sync(*in.roots, in.store_dir, in.sync_home, in.account_id, std::move(in.kek),
                                       in.sealed_bundle, in.base_url, in.access_token);
  return OrderedJson::parse(vault::outcome_json(outcome));
}

}  // namespace vellumly::sync
