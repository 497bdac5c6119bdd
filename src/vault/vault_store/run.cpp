// One sync run from the root scan to its outcome, and the reclaim of a removed root.
#include <cstdio>

#include "../engine/folder_flush.hpp"
#include "crypto/keys.hpp"
#include "vault/engine.hpp"
#include "vault/replay.hpp"
#include "vault/vault_store.hpp"

namespace vellumly::vault {

namespace fs = std::filesystem;

namespace {

// Passes of pull, upload and push before a run gives up with a conflict.
constexpr int kMaxPasses = 4;

using Kind = SyncOutcome::Kind;

void wipe(crypto::SecretKey& key) {
  crypto::SecretKey zero;
  key = zero;
}

// Uploads every pending op once; true when a stale head stopped the uploads.
SyncResult<bool> upload_pending(EngineContext& context, RunReport& report) {
  std::size_t index = 0;
  while (index < context.state.pending_ops.size()) {
    const std::size_t before = context.state.pending_ops.size();
    auto sent = upload_op(context, index, report);
    if (!sent) return sent.error();
    if (sent->stale) return true;
    if (context.state.pending_ops.size() == before) ++index;
  }
  return false;
}

// A step of a pass with the journal's grouped records flushed after it, failed or not.
template <typename Step>
auto flushed(EngineContext& context, Step step) -> decltype(step()) {
  auto result = step();
  // The folders of the step's placements first: the journal never says more than the disk holds.
  detail::flush_pending_placed_folders();
  auto flush = context.journal.flush();
  if (result && !flush) return flush.error();
  return result;
}

SyncResult<Done> run_passes(EngineContext& context, RunReport& report) {
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    auto pulled = flushed(context, [&] { return pull_changes(context, report); });
    if (!pulled) return pulled.error();
    auto uploaded = flushed(context, [&] { return upload_pending(context, report); });
    if (!uploaded) return uploaded.error();
    // An op still pending is uncommitted, or committed and waiting for the pull to check it
    // against the chain: a push now would queue its file a second time.
    if (!context.state.pending_ops.empty()) continue;
    auto pushed = flushed(context, [&] { return push_changes(context, report); });
    if (!pushed) return pushed.error();
    if (pushed->stale || !context.state.pending_ops.empty()) continue;
    return Done{};
  }
  return SyncError::of(SyncErrorKind::CommitConflict);
}

SyncResult<Done> reclaim_passes(EngineContext& context, RunReport& report) {
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    auto pulled = flushed(context, [&] { return pull_changes(context, report); });
    if (!pulled) return pulled.error();
    auto uploaded = flushed(context, [&] { return upload_pending(context, report); });
    if (!uploaded) return uploaded.error();
    if (context.state.pending_ops.empty()) return Done{};
  }
  return SyncError::of(SyncErrorKind::CommitConflict);
}

// Any failure of the scan or the save, as its text.
std::optional<std::string> scan_and_save(RootList& roots, const VaultIndex& index, const fs::path& sync_home,
                                         const fs::path& unrouted, const Uuid& account_id, bool save_anyway) {
  try {
    return roots.with([&](RootStore& store) -> std::optional<std::string> {
      auto scanned = scan_roots(store.roots, index, sync_home, unrouted, account_id);
      if (!scanned && !save_anyway) return scanned.error();
      auto saved = save_vault_roots(store);
      if (!scanned) return scanned.error();
      if (!saved) return saved.error();
      return std::nullopt;
    });
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

SyncResult<EngineContext> open_engine(const std::vector<Route>& routes, const fs::path& store,
                                      const std::set<Uuid>& hydrated, const Uuid& account_id,
                                      const crypto::KeyBundle& keys, std::string_view base_url,
                                      std::string_view access_token, const RunOptions& options) {
  EngineConfig config = build_engine_context(store, routes, hydrated, account_id, keys);
  config.per_file_cap = options.per_file_cap;
  LedgerClient client = new_ledger_client(base_url, access_token);
  client.client_version = std::string(kClientVersion);
  auto context = replay_journal(std::move(config), std::move(client));
  if (!context) return context.error();
  // Every record of a run is safe to lose in a power cut: what a file placement or a staged blob
  // needs on the disk is flushed before its record is written, a lost commit record is found
  // again as an own entry in the ledger, and a lost head or index record only makes the next
  // pull ask again. So the run flushes its journal once per step of a pass, not per record.
  context->journal.group_flushes(true);
  if (options.budget) context->budget = options.budget;
  if (options.journal_kill_at) set_journal_kill_at(options.journal_kill_at);
  return context;
}

// The run's alerts and its files too large to send become the outcome's warnings, in the words
// the user knows: local paths.
void add_warnings(SyncOutcome& outcome, const EngineConfig& config, const RunReport& report) {
  for (const auto& alert : report.alerts) outcome.warnings.push_back(readable_warning(config, alert));
  for (const auto& path : report.too_large) {
    outcome.warnings.push_back(readable_warning(
        config, "'" + path + "' is over the " + std::to_string(config.per_file_cap) + " byte cap; not uploaded"));
  }
  if (!outcome.message.empty()) outcome.message = readable_warning(config, outcome.message);
}

}  // namespace

SyncOutcome SyncOutcome::failed(std::string code) {
  SyncOutcome out;
  out.kind = Kind::Failed;
  out.code = std::move(code);
  return out;
}

std::string outcome_json(const SyncOutcome& o) {
  json::Json j = json::Json::object();
  switch (o.kind) {
    case Kind::Success:
      j["kind"] = "success";
      j["uploaded"] = o.uploaded;
      j["downloaded"] = o.downloaded;
      j["renamed"] = o.renamed;
      j["deleted"] = o.deleted;
      j["conflictCopies"] = o.conflict_copies;
      j["skippedTooLarge"] = o.skipped_too_large;
      break;
    case Kind::LedgerAlert:
      j["kind"] = "ledger_alert";
      j["fork"] = o.fork;
      break;
    case Kind::AuthFailed: j["kind"] = "auth_failed"; break;
    case Kind::Offline: j["kind"] = "offline"; break;
    case Kind::RateLimited:
      j["kind"] = "rate_limited";
      j["retryAfterSecs"] = o.retry_after ? json::Json(*o.retry_after) : json::Json(nullptr);
      break;
    case Kind::QuotaExceeded: j["kind"] = "quota_exceeded"; break;
    case Kind::UpgradeRequired:
      j["kind"] = "upgrade_required";
      j["minVersion"] = o.min_version ? json::Json(*o.min_version) : json::Json(nullptr);
      break;
    case Kind::Failed:
      j["kind"] = "failed";
      j["code"] = o.code;
      break;
  }
  if (o.kind == Kind::Failed && !o.message.empty()) j["message"] = o.message;
  if (!o.warnings.empty()) j["warnings"] = o.warnings;
  return j.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

std::string readable_warning(const EngineConfig& config, std::string_view text) {
  constexpr std::size_t kUuidText = 36;
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('\'', at);
    if (open == std::string_view::npos) break;
    const std::string_view rest = text.substr(open + 1);
    // The path ends at the quote that closes the sentence's part, not at one inside a name.
    std::size_t close = std::string_view::npos;
    for (std::size_t i = rest.find('\''); i != std::string_view::npos; i = rest.find('\'', i + 1)) {
      if (i + 1 == rest.size() || rest[i + 1] == ' ' || rest[i + 1] == ';') {
        close = i;
        break;
      }
    }
    if (close == std::string_view::npos) break;
    const std::string_view quoted = rest.substr(0, close);
    std::string shown(quoted);
    if (quoted.size() > kUuidText && quoted[kUuidText] == '/' && parse_uuid(quoted.substr(0, kUuidText)) &&
        route_folder_of(config, quoted)) {
      if (auto local = namespace_path(config, quoted)) shown = local->string();
    }
    out.append(text.substr(at, open + 1 - at));
    out += shown;
    out += '\'';
    at = open + 1 + close + 1;
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

SyncOutcome sync_error_outcome(const RunReport& report) {
  SyncOutcome out;
  out.uploaded = report.uploaded;
  out.downloaded = report.downloaded;
  out.renamed = report.renamed;
  out.deleted = report.deleted;
  out.conflict_copies = report.conflict_copies;
  out.skipped_too_large = static_cast<std::uint32_t>(report.too_large.size());
  return out;
}

SyncOutcome sync_error_outcome(const SyncError& error) {
  SyncOutcome out;
  switch (error.kind) {
    case SyncErrorKind::LedgerRegression:
    case SyncErrorKind::LedgerFork:
      out.kind = Kind::LedgerAlert;
      out.fork = error.kind == SyncErrorKind::LedgerFork;
      return out;
    case SyncErrorKind::QuotaExceeded: out.kind = Kind::QuotaExceeded; return out;
    case SyncErrorKind::FileTooLarge: return SyncOutcome::failed("file_too_large");
    case SyncErrorKind::CommitConflict: return SyncOutcome::failed("conflict");
    case SyncErrorKind::Transport:
      // The status, not the text: the text starts with the URL, whose port may hold "401".
      if (error.http_status == 401 || error.message.find("unauthorized") != std::string::npos) {
        out.kind = Kind::AuthFailed;
        return out;
      }
      // The service answered, so this device is not offline: say what it answered.
      if (error.http_status && *error.http_status >= 400) {
        out = SyncOutcome::failed(*error.http_status >= 500 ? "service_error" : "service_refused");
        out.message = "the sync service answered with status " + std::to_string(*error.http_status);
        return out;
      }
      out.kind = Kind::Offline;
      return out;
    case SyncErrorKind::RateLimited:
      out.kind = Kind::RateLimited;
      out.retry_after = error.retry_after;
      return out;
    case SyncErrorKind::UpgradeRequired:
      out.kind = Kind::UpgradeRequired;
      out.min_version = error.min_version;
      return out;
    case SyncErrorKind::VaultLayoutMismatch: return SyncOutcome::failed("vault_layout_mismatch");
    case SyncErrorKind::RootNotHydrated: return SyncOutcome::failed("root_not_hydrated");
    case SyncErrorKind::KdfDowngrade: return SyncOutcome::failed("kdf_downgrade");
    case SyncErrorKind::Interrupted: return SyncOutcome::failed("interrupted");
    case SyncErrorKind::Journal: return SyncOutcome::failed("journal");
    case SyncErrorKind::Crypto: return SyncOutcome::failed("crypto");
    case SyncErrorKind::Io: return SyncOutcome::failed("io");
    case SyncErrorKind::TamperedBlob:
    case SyncErrorKind::BlobMissing:
    case SyncErrorKind::FileNotPlaced: {
      out = SyncOutcome::failed(error.kind == SyncErrorKind::TamperedBlob ? "tampered_blob"
                                : error.kind == SyncErrorKind::BlobMissing ? "blob_missing"
                                                                            : "file_not_placed");
      out.message = error.message;
      return out;
    }
  }
  return SyncOutcome::failed("io");
}

SyncOutcome run_sync(RootList& roots, const fs::path& store, const fs::path& sync_home, const Uuid& account_id,
                     crypto::SecretKey kek, const crypto::Bytes& sealed_bundle, std::string_view base_url,
                     std::string_view access_token, const RunOptions& options) {
  const fs::path index_folder = store / kVaultIndexFolder;
  const fs::path unrouted = store / kUnroutedFolder;

  const VaultIndex first_index = load_vault_index(index_folder);
  if (auto failed = scan_and_save(roots, first_index, sync_home, unrouted, account_id, false)) {
    wipe(kek);
    return SyncOutcome::failed(*failed);
  }
  std::optional<std::string> publish_failed;
  try {
    if (auto published = publish_vault_index(roots, store, account_id); !published) publish_failed = published.error();
  } catch (const std::exception& e) {  // a root list lock left poisoned by a failed holder
    publish_failed = e.what();
  }
  if (publish_failed) {
    wipe(kek);
    return SyncOutcome::failed(*publish_failed);
  }

  std::vector<Route> routes;
  std::set<Uuid> hydrated;
  try {
    roots.with([&](RootStore& list) {
      routes = read_root_markers(list.roots, account_id);
      hydrated = hydrated_root_ids(list.roots);
    });
  } catch (const std::exception& e) {
    wipe(kek);
    return SyncOutcome::failed(e.what());
  }

  SyncOutcome outcome;
  {
    auto keys = crypto::open_key_bundle(sealed_bundle, kek);
    if (!keys) {
      outcome = SyncOutcome::failed("crypto");
    } else {
      auto context = open_engine(routes, store, hydrated, account_id, *keys, base_url, access_token, options);
      if (!context) {
        outcome = sync_error_outcome(context.error());
      } else {
        RunReport report;
        detail::GroupedPlacedFolders grouped;
        auto result = run_passes(*context, report);
        outcome = result ? sync_error_outcome(report) : sync_error_outcome(result.error());
        add_warnings(outcome, context->config, report);
        if (options.alerts) *options.alerts = report.alerts;
      }
    }
  }
  wipe(kek);

  const VaultIndex last_index = load_vault_index(index_folder);
  scan_and_save(roots, last_index, sync_home, unrouted, account_id, true);
  return outcome;
}

SyncOutcome reclaim_removed_root(const Uuid& root_id, const std::vector<Route>& marked_roots, const fs::path& store,
                                 const std::set<Uuid>& hydrated, const Uuid& account_id, crypto::SecretKey kek,
                                 const crypto::Bytes& sealed_bundle, std::string_view base_url,
                                 std::string_view access_token, const RunOptions& options) {
  SyncOutcome outcome;
  {
    auto keys = crypto::open_key_bundle(sealed_bundle, kek);
    if (!keys) {
      outcome = SyncOutcome::failed("crypto");
    } else {
      auto context = open_engine(marked_roots, store, hydrated, account_id, *keys, base_url, access_token, options);
      if (!context) {
        outcome = sync_error_outcome(context.error());
      } else {
        auto queued = queue_root_tombstones(*context, root_id);
        if (!queued) {
          outcome = sync_error_outcome(queued.error());
        } else {
          RunReport report;
          detail::GroupedPlacedFolders grouped;
          auto result = reclaim_passes(*context, report);
          outcome = result ? sync_error_outcome(report) : sync_error_outcome(result.error());
          add_warnings(outcome, context->config, report);
          if (options.alerts) *options.alerts = report.alerts;
        }
      }
    }
  }
  wipe(kek);
  return outcome;
}

}  // namespace vellumly::vault
