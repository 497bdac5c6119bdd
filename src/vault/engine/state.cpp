/*
 * Turns journal records into changes of the in-memory JournalState, and writes new records to the
 * journal before applying them. Replay and live work share apply_journal_record, so both reach the
 * same state from the same records. An upload enters pending_ops with UploadStart, is updated by
 * ChunkAcked and UploadCommitted, and leaves with OpDone. The finish functions write the closing
 * records in that order and then remove the staged blob.
 */
#include "vault/state.hpp"

#include <unistd.h>

#include <algorithm>

#include "account/base64.hpp"

namespace vellumly::vault {

namespace {

std::optional<Uuid> id_of(const std::string& text) { return parse_uuid(text); }

// The decoded length must be exactly N; shorter or longer input is refused, not padded or cut.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed_of(const std::string& base64) {
  const auto bytes = account::base64_decode(base64);
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

SyncError bad(std::string_view what) { return SyncError::journal(std::string(what)); }

// The checked fields an index entry and an upload share, in the order their checks run.
struct FileFields {
  Uuid file_id{};
  Hash32 sha{};
  crypto::Bytes wrapped_ck;
};
SyncResult<FileFields> file_fields(const std::string& file_id, const std::string& sha, const std::string& wrapped_ck) {
  const auto file = parse_uuid(file_id);
  if (!file) return bad("bad file_id");
  const auto digest = fixed_of<32>(sha);
  if (!digest) return bad("bad sha");
  auto wrapped = account::base64_decode(wrapped_ck);
  if (!wrapped) return bad("bad wrapped_ck");
  return FileFields{*file, *digest, std::move(*wrapped)};
}

// The visitor for the record variant, with one overload per record type. Handlers check and decode
// their fields before they touch the state, so a refused record leaves it unchanged.
struct Apply {
  JournalState& s;

  SyncResult<Done> operator()(const rec::Init& r) {
    const auto device = id_of(r.device_id);
    if (!device) return bad("bad device_id");
    const auto account = id_of(r.account_id);
    if (!account) return bad("bad account_id");
    s.device_id = *device;
    s.account_id = *account;
    s.initialised = true;
    return Done{};
  }
  SyncResult<Done> operator()(const rec::KdfPin& r) {
    const auto salt = fixed_of<16>(r.salt);
    if (!salt) return bad("bad kdf salt");
    s.pinned_kdf = KdfPinned{*salt, r.m_cost_kib, r.t_cost, r.p_cost};
    return Done{};
  }
  // The latest record wins; seq is not compared with the present head. The hash also joins
  // known_hashes, so a head stays known after a later one replaces it.
  SyncResult<Done> operator()(const rec::HeadAdvance& r) {
    const auto hash = fixed_of<32>(r.hash);
    if (!hash) return bad("bad head hash");
    s.head_seq = r.seq;
    s.head_hash = *hash;
    s.known_hashes.insert(*hash);
    return Done{};
  }
  SyncResult<Done> operator()(const rec::KnownHash& r) {
    const auto hash = fixed_of<32>(r.hash);
    if (!hash) return bad("bad known hash");
    s.known_hashes.insert(*hash);
    return Done{};
  }
  SyncResult<Done> operator()(const rec::IndexUpsert& r) {
    auto checked = file_fields(r.file_id, r.sha, r.wrapped_ck);
    if (!checked) return checked.error();
    auto& [file, sha, wrapped] = *checked;
    // path_index and file_paths must mirror each other. When a file moves from a.txt to b.txt, the
    // a.txt entry goes first, or the file would be listed under both paths.
    if (auto old = s.file_paths.find(file); old != s.file_paths.end() && old->second != r.path) {
      s.path_index.erase(old->second);
    }
    s.path_index[r.path] = IndexEntry{std::move(wrapped), r.blob_ref, file, r.version, sha, r.ct_size};
    s.file_paths[file] = r.path;
    // A file that is back in the index no longer counts as deleted, and its path no longer as
    // moved aside.
    s.deleted_versions.erase(file);
    s.conflict_moved.erase(r.path);
    return Done{};
  }
  SyncResult<Done> operator()(const rec::IndexDelete& r) {
    const auto file = id_of(r.file_id);
    if (!file) return bad("bad file_id");
    s.path_index.erase(r.path);
    s.file_paths.erase(*file);
    // The version of the deletion is kept after both index entries are gone, until an upsert
    // brings the file back.
    s.deleted_versions[*file] = r.version;
    return Done{};
  }
  SyncResult<Done> operator()(const rec::UploadStart& r) {
    const auto op = id_of(r.op_id);
    if (!op) return bad("bad op_id");
    auto checked = file_fields(r.file_id, r.sha, r.wrapped_ck);
    if (!checked) return checked.error();
    // Progress and commit fields keep their defaults here; later records fill them in.
    PendingOp p;
    p.path = r.path;
    p.blob_ref = r.blob_ref;
    p.wrapped_ck = std::move(checked->wrapped_ck);
    p.old_path = r.old_path;
    p.op_id = *op;
    p.file_id = checked->file_id;
    p.version = r.version;
    p.parent_version = r.parent_version;
    p.sha = checked->sha;
    p.ct_size = r.ct_size;
    p.mtime = r.mtime;
    p.tombstone = r.tombstone;
    p.upload_blob = r.upload_blob;
    p.root_removal = r.root_removal;
    s.pending_ops.push_back(std::move(p));
    return Done{};
  }
  // Gives null for an unknown id, and the callers then change nothing and still succeed. The
  // pointer is valid only until pending_ops changes.
  PendingOp* first_op(const Uuid& id) {
    auto it = std::find_if(s.pending_ops.begin(), s.pending_ops.end(), [&](const auto& p) { return p.op_id == id; });
    return it == s.pending_ops.end() ? nullptr : &*it;
  }
  SyncResult<Done> operator()(const rec::ChunkAcked& r) {
    const auto op = id_of(r.op_id);
    if (!op) return bad("bad op_id");
    if (auto* p = first_op(*op)) p->chunks_done = r.chunks_done;
    return Done{};
  }
  SyncResult<Done> operator()(const rec::UploadCommitted& r) {
    const auto op = id_of(r.op_id);
    if (!op) return bad("bad op_id");
    if (auto* p = first_op(*op)) {
      // The op stays pending after its commit, so a restart before OpDone still finds it together
      // with its result.
      p->committed = Committed{r.seq, r.forked};
      p->verified = r.verified;
    }
    return Done{};
  }
  SyncResult<Done> operator()(const rec::OpDone& r) {
    const auto op = id_of(r.op_id);
    if (!op) return bad("bad op_id");
    std::erase_if(s.pending_ops, [&](const auto& p) { return p.op_id == *op; });
    return Done{};
  }
  SyncResult<Done> operator()(const rec::ConflictMoved& r) {
    s.conflict_moved.insert(r.path);
    return Done{};
  }
  // Alerts are kept in the journal only and change no state.
  SyncResult<Done> operator()(const rec::Alert&) { return Done{}; }
};

}  // namespace

// An unset limit always grants the step. With 2 remaining, two calls succeed and later ones fail,
// as the count stays at 0. The lock lets threads share one budget without spending a step twice.
bool StepBudget::take() {
  std::lock_guard lock(mutex_);
  if (!remaining_) return true;
  if (*remaining_ == 0) return false;
  --*remaining_;
  return true;
}

std::filesystem::path engine_folder(const std::filesystem::path& store) { return store / ".vellumly-sync"; }
// Staging has its own folder beside the journal, so clearing it does not touch the journal.
std::filesystem::path staging_folder(const std::filesystem::path& store) { return engine_folder(store) / "tmp"; }
std::filesystem::path journal_path(const std::filesystem::path& store) {
  return engine_folder(store) / "journal.jsonl";
}
// clear_staging keeps files by exactly this name, so a blob staged under another name is deleted
// at the next replay.
std::string staged_blob_name(std::string_view blob_ref) { return std::string(blob_ref) + ".ct"; }

SyncResult<Done> apply_journal_record(JournalState& state, const Record& record) {
  return std::visit(Apply{state}, record);
}

// Writing comes first, so the state never holds a change the journal lacks; after a crash between
// the two, replay applies the record. A record that is written but refused by apply would also
// make the next replay fail, so its fields must be well formed.
SyncResult<Done> append_and_apply(EngineContext& context, const Record& record) {
  auto written = encode_journal_record(record, context.journal);
  if (!written) return written;
  return apply_journal_record(context.state, record);
}

// OpDone is written before the blob is removed. In the other order, a crash in between would leave
// a pending op whose staged blob is gone.
SyncResult<Done> finish_op(EngineContext& context, const PendingOp& op_in) {
  const PendingOp op = op_in;  // OpDone removes the op the caller may have pointed into
  auto done = append_and_apply(context, rec::OpDone{uuid_text(op.op_id)});
  if (!done) return done;
  if (op.upload_blob) {
    // A stale staged blob is removed by the next replay; nothing to report here.
    std::error_code ignored;
    std::filesystem::remove(staging_folder(context.config.store) / staged_blob_name(op.blob_ref), ignored);
  }
  return Done{};
}

// The index record goes before OpDone, so a crash between them leaves the op pending instead of
// losing its index change. Applying the same index record again gives the same index.
SyncResult<Done> finish_committed_op(EngineContext& context, const PendingOp& op_in, RunReport& report) {
  const PendingOp op = op_in;
  if (op.tombstone) {
    auto r = append_and_apply(context, rec::IndexDelete{uuid_text(op.file_id), op.path, op.version});
    if (!r) return r;
    ++report.deleted;
  } else {
    auto r = append_and_apply(context, rec::IndexUpsert{uuid_text(op.file_id), op.path, op.version,
                                                        account::base64_encode(op.sha),
                                                        account::base64_encode(op.wrapped_ck), op.blob_ref, op.ct_size});
    if (!r) return r;
    // An op with an old path counts as a rename, not as an upload.
    if (op.old_path) ++report.renamed;
    else ++report.uploaded;
  }
  return finish_op(context, op);
}

// Turns a spent budget into an Interrupted error, so callers can return it like other failures.
SyncResult<Done> step_budget(StepBudget& budget) {
  if (budget.take()) return Done{};
  return SyncError::of(SyncErrorKind::Interrupted);
}

}  // namespace vellumly::vault
