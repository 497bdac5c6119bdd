// Bringing one account store up to the ledger's head: the whole batch is checked (sequence,
// chain, signatures, layout, forks) before anything is journalled, then own ops are settled and
// the winning version of every changed file is downloaded, verified and placed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "account/base64.hpp"
#include "crypto/sealed.hpp"
#include "folder_flush.hpp"
#include "vault/engine.hpp"
#include "work_ahead.hpp"

namespace vellumly::vault {

namespace fs = std::filesystem;

namespace {

// Download attempts of one blob before it counts as tampered with.
constexpr int kDownloadAttempts = 2;

SyncResult<Done> record(EngineContext& context, const Record& r) { return append_and_apply(context, r); }

// A change this device cannot take as the ledger names it. The pull goes on with the others but
// keeps its head before the entry, so nothing later of this file can be passed over: the next run
// asks for the entry again.
SyncError held(SyncErrorKind kind, std::string text) { return SyncError::with_text(kind, std::move(text)); }

bool holds_the_head(const SyncError& e) {
  return e.kind == SyncErrorKind::TamperedBlob || e.kind == SyncErrorKind::BlobMissing ||
         e.kind == SyncErrorKind::FileNotPlaced;
}

std::string tampered_text(const std::string& path) {
  return "blob for '" + path + "' failed verification twice; possible tampering, not placed";
}

std::string b64(crypto::ByteView bytes) { return account::base64_encode(bytes); }

bool sha_differs(const fs::path& file, const Hash32& sha, SyncError& error, bool& failed) {
  auto h = hash_local_file(file);
  if (!h) {
    error = h.error();
    failed = true;
    return true;
  }
  return *h != sha;
}

bool exists_nofollow(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Downloads and verifies one upsert into `plain`; false when both attempts failed verification.
SyncResult<bool> fetch_verified(const EngineContext& context, const WireEntry& entry, const std::string& path,
                                crypto::KeyView content_key, const fs::path& ct_path, const fs::path& plain_path) {
  const AssociatedData ad = blob_associated_data(context.config.account_id, entry.file_id, entry.version);
  // The signed entry names the blob's exact length: nothing beyond it can verify, so a longer
  // answer stops at the first byte too many.
  const std::uint64_t cap = entry.size;
  bool verified = false;
  for (int attempt = 0; attempt < kDownloadAttempts && !verified; ++attempt) {
    const int fd = ::open(ct_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return SyncError::last_io_error();
    SizeCappedWriter writer(fd, cap);
    std::optional<SyncError> write_error;
    auto got = download_blob(context.client, entry.blob_ref, [&](std::string_view piece) {
      auto w = writer.write_all(piece);
      if (!w) write_error = w.error();
      return w.ok();
    });
    ::close(fd);
    if (write_error || !got) ::unlink(ct_path.c_str());
    if (write_error) {
      if (write_error->kind == SyncErrorKind::Io && write_error->message == kCapExceeded) {
        return held(SyncErrorKind::TamperedBlob,
                    "blob for '" + path + "' is longer than its signed size; possible tampering, not placed");
      }
      return *write_error;
    }
    if (!got) {
      if (got.error().http_status == 404 || got.error().http_status == 410) {
        return held(SyncErrorKind::BlobMissing, "blob for '" + path + "' is missing on the server; not placed");
      }
      return got.error();
    }
    verified = read_blob_file(ct_path, content_key, ad, plain_path).ok();
  }
  ::unlink(ct_path.c_str());
  return verified;
}

// Where an upsert's blob is downloaded to and verified into, in the staging folder.
struct DownloadFiles {
  fs::path ciphertext;
  fs::path plaintext;
};
DownloadFiles download_files(const EngineConfig& config, const WireEntry& entry) {
  const fs::path tmp = staging_folder(config.store);
  return {tmp / ("dl-" + entry.blob_ref + ".ct"), tmp / ("dl-" + entry.blob_ref + ".plain")};
}

// Whether an upsert's blob may be fetched before its turn: only what apply_upsert fetches itself
// once its checks pass.
bool fetchable(const EngineConfig& config, const WireEntry& entry) {
  return entry.size <= blob_size_for(config.per_file_cap) && is_v4_uuid_text(entry.blob_ref);
}

// An upsert's blob downloaded and verified ahead of its turn (see fetch_verified).
SyncResult<bool> fetch_ahead(const EngineContext& context, const Upsert& change) {
  const WireEntry& entry = change.entry;
  auto key = crypto::unwrap_content_key(entry.wrapped_ck, context.config.data_key, context.config.account_id,
                                        entry.file_id);
  if (!key) return SyncError::from_crypto(key.error());
  const DownloadFiles files = download_files(context.config, entry);
  return fetch_verified(context, entry, change.path, *key, files.ciphertext, files.plaintext);
}

// `fetched`: the blob's download and verification, done ahead; absent: done here.
SyncResult<Done> apply_upsert(EngineContext& context, const Upsert& change, RunReport& report,
                              std::optional<SyncResult<bool>> fetched = std::nullopt) {
  const WireEntry& entry = change.entry;
  const auto& path = change.path;
  if (entry.size > blob_size_for(context.config.per_file_cap)) {
    return held(SyncErrorKind::FileNotPlaced, "'" + path + "' is over the " +
                                                  std::to_string(context.config.per_file_cap) +
                                                  " byte cap; not downloaded");
  }
  auto dest = namespace_path(context.config, path);
  if (!dest) return dest.error();
  std::optional<fs::path> old_local;
  if (change.old_path) {
    auto o = namespace_path(context.config, *change.old_path);
    if (!o) return o.error();
    old_local = *o;
  }
  if (lies_under_link(context.config, path, *dest) ||
      (change.old_path && lies_under_link(context.config, *change.old_path, *old_local))) {
    return held(SyncErrorKind::FileNotPlaced, "'" + path + "' lies under a link on this device; not downloaded");
  }
  if (!is_v4_uuid_text(entry.blob_ref)) return held(SyncErrorKind::TamperedBlob, tampered_text(path));

  const auto [ct_path, plain_path] = download_files(context.config, entry);
  if (!fetched) {
    auto key = crypto::unwrap_content_key(entry.wrapped_ck, context.config.data_key, context.config.account_id,
                                          entry.file_id);
    if (!key) return SyncError::from_crypto(key.error());
    fetched = fetch_verified(context, entry, path, *key, ct_path, plain_path);
  }
  if (!*fetched) return fetched->error();
  if (!**fetched) {
    ::unlink(plain_path.c_str());
    return held(SyncErrorKind::TamperedBlob, tampered_text(path));
  }
  auto incoming = hash_local_file(plain_path);
  if (!incoming) return incoming.error();

  const std::string& cur = change.old_path ? *change.old_path : path;
  const fs::path local_cur = change.old_path ? *old_local : *dest;
  SyncError hash_error;
  bool hash_failed = false;
  if (auto indexed = context.state.path_index.find(cur); indexed != context.state.path_index.end()) {
    if (exists_nofollow(local_cur) && sha_differs(local_cur, indexed->second.sha, hash_error, hash_failed) &&
        !hash_failed && sha_differs(local_cur, *incoming, hash_error, hash_failed) && !hash_failed) {
      auto moved = move_local_aside(context, path, local_cur, report);
      if (!moved) return moved;
    }
  } else if (exists_nofollow(*dest) && sha_differs(*dest, *incoming, hash_error, hash_failed) && !hash_failed) {
    auto moved = move_local_aside(context, path, *dest, report);
    if (!moved) return moved;
  }
  if (hash_failed) return hash_error;

  if (auto ec = detail::create_folders(context.config, dest->parent_path())) return SyncError::io_error(ec);
  if (change.old_path && exists_nofollow(*dest)) {
    if (sha_differs(*dest, *incoming, hash_error, hash_failed)) {
      if (hash_failed) return hash_error;
      auto moved = move_local_aside(context, path, *dest, report);
      if (!moved) return moved;
    }
  }
  auto placed = place_file(plain_path, *dest);
  if (!placed) return placed;
  if (change.old_path && exists_nofollow(*old_local)) {
    if (::unlink(old_local->c_str()) != 0) return SyncError::last_io_error();
  }
  ++report.downloaded;
  auto sha = hash_local_file(*dest);
  if (!sha) return sha.error();
  return record(context, rec::IndexUpsert{uuid_text(entry.file_id), path, entry.version, b64(*sha),
                                          b64(entry.wrapped_ck), entry.blob_ref, entry.size});
}

}  // namespace

std::map<Uuid, std::uint64_t> current_versions(const JournalState& state) {
  std::map<Uuid, std::uint64_t> out;
  for (const auto& [path, entry] : state.path_index) out[entry.file_id] = entry.version;
  for (const auto& [file, version] : state.deleted_versions) out[file] = version;
  return out;
}

FastForwards select_fast_forwards(const std::vector<WireEntry>& batch, std::map<Uuid, std::uint64_t> current) {
  FastForwards out;
  for (const auto& e : batch) {
    const auto it = current.find(e.file_id);
    const std::uint64_t now = it == current.end() ? 0 : it->second;
    if (e.parent_version != now || e.version != now + 1) continue;
    out.winners[e.file_id] = e;
    out.fast_forwarded.insert(e.op_id);
    current[e.file_id] = e.version;
  }
  for (const auto& [file, e] : out.winners) out.op_ids.insert(e.op_id);
  return out;
}

std::vector<PlannedChange> plan_changes(const JournalState& state,
                                        const std::vector<std::pair<WireEntry, std::string>>& winners) {
  std::vector<PlannedChange> plan;
  for (const auto& [entry, path] : winners) {
    const auto known = state.file_paths.find(entry.file_id);
    if (entry.tombstone) {
      if (known != state.file_paths.end()) plan.push_back(Delete{entry, known->second});
      continue;
    }
    std::optional<std::string> old;
    if (known != state.file_paths.end()) old = known->second;
    if (old && *old == path) {
      const auto indexed = state.path_index.find(path);
      if (indexed != state.path_index.end() && indexed->second.version == entry.version &&
          indexed->second.blob_ref == entry.blob_ref) {
        continue;
      }
    }
    plan.push_back(Upsert{entry, path, old && *old != path ? old : std::nullopt});
  }
  return plan;
}

SyncResult<Done> pull_changes(EngineContext& context, RunReport& report) {
  JournalState& s = context.state;
  auto items = fetch_changes(context.client, s.head_seq);
  if (!items) return items.error();
  if (items->empty()) return Done{};

  std::vector<WireEntry> batch;
  batch.reserve(items->size());
  std::uint64_t expected = s.head_seq + 1;
  for (const auto& item : *items) {
    if (item.seq != expected) return SyncError::of(SyncErrorKind::LedgerRegression);
    ++expected;
    auto decoded = decode_wire_entry(item.entry);
    if (!decoded) return decoded.error();
    batch.push_back(std::move(*decoded));
  }

  Hash32 running = s.head_hash;
  std::vector<Hash32> hashes;
  for (const auto& e : batch) {
    if (e.prev_entry_hash != running) return SyncError::of(SyncErrorKind::LedgerRegression);
    if (e.entry_sig.size() != 64 || !verify_entry(e, context.config.keys.signing_key.verifying_key)) {
      return SyncError::from_crypto(crypto::CryptoError::SignatureInvalid);
    }
    running = entry_hash(e);
    hashes.push_back(running);
  }

  std::vector<std::string> paths;
  for (const auto& e : batch) {
    auto path = crypto::decrypt_path(e.path_ct, context.config.data_key);
    if (!path) return SyncError::from_crypto(path.error());
    const std::size_t slash = path->find('/');
    if (slash == std::string::npos || !parse_uuid(std::string_view(*path).substr(0, slash))) {
      return SyncError::of(SyncErrorKind::VaultLayoutMismatch);
    }
    paths.push_back(std::move(*path));
  }

  std::set<Hash32> seen;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Hash32& last = batch[i].last_seen_head;
    if (last != Hash32{} && !s.known_hashes.count(last) && !seen.count(last)) {
      return SyncError::of(SyncErrorKind::LedgerFork);
    }
    seen.insert(hashes[i]);
  }

  for (const auto& h : hashes) {
    auto r = record(context, rec::KnownHash{b64(h)});
    if (!r) return r;
  }

  const FastForwards ff = select_fast_forwards(batch, current_versions(s));
  std::set<Uuid> handled;
  for (const auto& e : batch) {
    const auto op = std::find_if(s.pending_ops.begin(), s.pending_ops.end(),
                                 [&](const PendingOp& p) { return p.op_id == e.op_id; });
    if (op == s.pending_ops.end()) continue;
    const PendingOp copy = *op;
    // The chain decides, not the service's word: an own entry that extends its file's history
    // was accepted, even when a later entry of the batch supersedes it (that one is then
    // downloaded over it like any change); one that does not extend it lost to another device.
    const bool won = ff.fast_forwarded.count(e.op_id) > 0;
    auto settled = won ? finish_committed_op(context, copy, report) : settle_conflicting_op(context, copy, report);
    if (!settled) return settled;
    handled.insert(e.op_id);
  }

  std::vector<std::pair<WireEntry, std::string>> winners;
  for (const auto& [file, e] : ff.winners) {
    if (handled.count(e.op_id)) continue;
    auto path = crypto::decrypt_path(e.path_ct, context.config.data_key);
    if (!path) return SyncError::from_crypto(path.error());
    winners.emplace_back(e, std::move(*path));
  }

  std::vector<std::pair<WireEntry, std::string>> deletes;
  std::optional<SyncError> holding;
  const std::vector<PlannedChange> plan = plan_changes(s, winners);
  // The blobs are downloaded and verified a few ahead, on connections of their own; placements
  // and records stay in the plan's order on this thread. Each blob once: a second upsert naming
  // the same blob fetches it at its turn.
  std::vector<std::size_t> ahead_of;  // plan index -> index of its fetch ahead, or npos
  std::vector<const Upsert*> fetches;
  {
    std::set<std::string> refs;
    for (const auto& change : plan) {
      const auto* up = std::get_if<Upsert>(&change);
      if (up && fetchable(context.config, up->entry) && refs.insert(up->entry.blob_ref).second) {
        ahead_of.push_back(fetches.size());
        fetches.push_back(up);
      } else {
        ahead_of.push_back(std::string::npos);
      }
    }
  }
  const EngineContext& shared = context;
  detail::WorkAhead<SyncResult<bool>> ahead(
      fetches.size(), context.client.connections ? context.client.connections->size() : 1,
      [&](std::size_t i) { return fetch_ahead(shared, *fetches[i]); },
      [&](std::size_t i, SyncResult<bool>&) {
        const DownloadFiles files = download_files(shared.config, fetches[i]->entry);
        ::unlink(files.ciphertext.c_str());
        ::unlink(files.plaintext.c_str());
      });
  for (std::size_t at = 0; at < plan.size(); ++at) {
    const PlannedChange& change = plan[at];
    auto step = step_budget(*context.budget);
    if (!step) return step;
    if (const auto* del = std::get_if<Delete>(&change)) {
      deletes.emplace_back(del->entry, del->path);
      continue;
    }
    std::optional<SyncResult<bool>> fetched;
    if (ahead_of[at] != std::string::npos) fetched = ahead.take(ahead_of[at]);
    const bool was_fetched = fetched.has_value();
    auto applied = apply_upsert(context, std::get<Upsert>(change), report, std::move(fetched));
    if (was_fetched) {  // a blob fetched for a change that stopped before its placement
      const DownloadFiles files = download_files(context.config, std::get<Upsert>(change).entry);
      ::unlink(files.ciphertext.c_str());
      ::unlink(files.plaintext.c_str());
    }
    if (applied) continue;
    if (!holds_the_head(applied.error())) return applied;
    report.alerts.push_back(format_sync_error(applied.error()));
    if (!holding) holding = applied.error();
  }
  auto deleted = apply_remote_delete(context, deletes, report);
  if (!deleted) return deleted;
  if (holding) return *holding;
  return record(context, rec::HeadAdvance{items->back().seq, b64(running)});
}

}  // namespace vellumly::vault
