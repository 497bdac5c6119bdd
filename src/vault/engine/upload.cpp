// Carrying one pending op out: its staged blob in resumable chunks, then a signed entry; every
// step that must survive a crash is journalled before the next begins.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "account/base64.hpp"
#include "crypto/sealed.hpp"
#include "vault/engine.hpp"
#include "vault/vault_store.hpp"

namespace vellumly::vault {

namespace fs = std::filesystem;

namespace {

std::string b64(crypto::ByteView bytes) { return account::base64_encode(bytes); }

// Resumes at op.chunks_done, the count last journalled. For a blob of 2.5 MiB with one chunk done,
// it seeks to 1048576 and sends indexes 1 and 2, the last holding 512 KiB.
SyncResult<Done> send_chunks(EngineContext& context, const PendingOp& op) {
  const fs::path staged = staging_folder(context.config.store) / staged_blob_name(op.blob_ref);
  const int fd = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SyncError::last_io_error();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return SyncError::last_io_error();
  const std::uint64_t count = chunk_count(static_cast<std::uint64_t>(st.st_size));
  if (::lseek(fd, static_cast<off_t>(op.chunks_done) * static_cast<off_t>(kChunkBytes), SEEK_SET) < 0) {
    return SyncError::last_io_error();
  }
  // A small blob needs no chunk-sized buffer (most notes are a few KiB).
  std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, static_cast<std::uint64_t>(st.st_size))), '\0');
  for (std::uint64_t index = op.chunks_done; index < count; ++index) {
    auto step = step_budget(*context.budget);
    if (!step) return step;
    std::size_t got = 0;
    // A read may return less than asked, so the chunk is filled in a loop; end of file leaves the
    // last one short. An empty blob skips the loop and sends one empty chunk.
    while (got < buffer.size()) {
      const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return SyncError::last_io_error();
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    auto sent = upload_chunk(context.client, op.blob_ref, index, count, std::string_view(buffer.data(), got));
    if (!sent) return sent;
    // Recorded only after the chunk was accepted, as a count and not an index. A crash before this
    // line makes the next run resend the chunk instead of skipping it.
    auto acked = append_and_apply(context, rec::ChunkAcked{uuid_text(op.op_id), static_cast<std::uint32_t>(index + 1)});
    if (!acked) return acked;
  }
  return Done{};
}

const PendingOp* find_op(const EngineContext& context, const Uuid& op_id) {
  for (const auto& op : context.state.pending_ops) {
    if (op.op_id == op_id) return &op;
  }
  return nullptr;
}

SyncResult<Done> complete(EngineContext& context, const PendingOp& op, RunReport& report) {
  return op.committed && op.committed->forked ? settle_conflicting_op(context, op, report)
                                              : finish_committed_op(context, op, report);
}

}  // namespace

// Works from journalled state, so an op may enter with its blob partly sent or its entry already
// committed. Returns Stale{true} only when the commit is answered with StaleHead; the other
// successful exits return Stale{}.
SyncResult<Stale> upload_op(EngineContext& context, std::size_t index, RunReport& report) {
  const PendingOp first = context.state.pending_ops.at(index);
  if (!first.committed && first.upload_blob) {
    const fs::path staged = staging_folder(context.config.store) / staged_blob_name(first.blob_ref);
    struct stat st{};
    if (::stat(staged.c_str(), &st) != 0) {
      auto done = finish_op(context, first);
      if (!done) return done.error();
      return Stale{};
    }
    auto sent = send_chunks(context, first);
    if (!sent) return sent.error();
  }
  // Looked up again by id because acknowledged chunks changed the state, then copied so that later
  // records cannot alter it underneath.
  const PendingOp* now = find_op(context, first.op_id);
  if (!now) return Stale{};
  const PendingOp op = *now;

  if (op.committed) {
    // The answer's hash did not match the entry signed here, so the op stays pending and is not
    // sent again.
    if (!op.verified) return Stale{};
    // A fork answer is only the service's word: the pull checks the entry against the chain
    // before any local file moves. Older journals advanced the head past such an entry already.
    if (op.committed->forked && context.state.head_seq < op.committed->seq) return Stale{};
    // Reached by a plain commit, or by a fork the head has caught up with: a fork at seq 42 waits
    // while head_seq is 41 and is settled at 42.
    auto done = complete(context, op, report);
    if (!done) return done.error();
    return Stale{};
  }

  auto local = namespace_path(context.config, op.path);
  if (!local) return local.error();
  struct stat st{};
  const bool present = ::lstat(local->c_str(), &st) == 0;
  // The op is sent only while the disk still agrees with it: a tombstone needs the file absent,
  // unless its root is being removed, and an upload needs content that still hashes to op.sha.
  bool wanted = true;
  if (op.tombstone) {
    wanted = !present || op.root_removal;
  } else if (!present) {
    wanted = false;
  } else {
    auto sha = hash_local_file(*local);
    if (!sha) return sha.error();
    wanted = *sha == op.sha;
  }
  if (!wanted) {
    auto done = finish_op(context, op);
    if (!done) return done.error();
    return Stale{};
  }

  auto path_ct = crypto::seal_path(context.config.data_key, op.path);
  if (!path_ct) return SyncError::from_crypto(path_ct.error());
  WireEntry entry;
  entry.file_id = op.file_id;
  entry.path_ct = std::move(*path_ct);
  entry.size = op.ct_size;
  entry.client_mtime = op.mtime;
  entry.version = op.version;
  entry.parent_version = op.parent_version;
  entry.device_id = context.state.device_id;
  entry.tombstone = op.tombstone;
  entry.blob_ref = op.blob_ref;
  entry.wrapped_ck = op.wrapped_ck;
  entry.op_id = op.op_id;
  // Must follow every other assignment, since the signature covers those fields and the two chain
  // fields this call fills from head_hash.
  sign_entry(entry, context.state.head_hash, context.config.keys.signing_key);

  auto answer = commit_entry(context.client, entry);
  if (!answer) return answer.error();
  // Stopping here leaves the op uncommitted in the journal although the service has answered, so a
  // later run that still wants it sends the entry again under the same op_id.
  auto step = step_budget(*context.budget);
  if (!step) return step.error();
  if (std::holds_alternative<StaleHead>(*answer)) return Stale{true};

  const auto& outcome = std::get<CommitOutcome>(*answer);
  const Hash32 hash = entry_hash(entry);
  // Compares the service's new head with the hash computed here, which shows whether it chained
  // exactly this entry.
  const bool verified = outcome.head_hash == b64(hash);
  auto committed = append_and_apply(context, rec::UploadCommitted{uuid_text(op.op_id), outcome.seq, outcome.forked, verified});
  if (!committed) return committed.error();
  step = step_budget(*context.budget);
  if (!step) return step.error();
  if (!verified || outcome.forked) return Stale{};
  // The hash is recorded before the head moves, so a crash in between cannot leave a head whose
  // hash is not yet known.
  auto known = append_and_apply(context, rec::KnownHash{b64(hash)});
  if (!known) return known.error();
  auto head = append_and_apply(context, rec::HeadAdvance{outcome.seq, b64(hash)});
  if (!head) return head.error();
  // The copy in op predates the commit record; the stored op now carries the committed field that
  // complete() reads.
  const PendingOp* after = find_op(context, op.op_id);
  if (!after) return Stale{};
  auto done = complete(context, *after, report);
  if (!done) return done.error();
  return Stale{};
}

// Nothing is queued unless the root is fully hydrated. If queueing fails midway, a second call
// skips the files already queued, because they are pending ops by then.
SyncResult<Done> queue_root_tombstones(EngineContext& context, const Uuid& root_id) {
  if (root_id == kNilRootId) return SyncError::of(SyncErrorKind::RootNotHydrated);
  const auto statuses = root_statuses(context);
  const auto status = statuses.find(root_id);
  if (status == statuses.end() || status->second != RootStatus::Full) {
    return SyncError::of(SyncErrorKind::RootNotHydrated);
  }
  // Both are checked because a rename changes the path but keeps the file id.
  std::set<std::string> pending_paths;
  std::set<Uuid> pending_files;
  for (const auto& op : context.state.pending_ops) {
    pending_paths.insert(op.path);
    pending_files.insert(op.file_id);
  }
  // Copied: every record changes the index being walked.
  const auto index = context.state.path_index;
  for (const auto& [path, entry] : index) {
    const auto root = parse_uuid(std::string_view(path).substr(0, path.find('/')));
    if (path.find('/') == std::string::npos || !root || *root != root_id) continue;
    if (pending_paths.count(path) || pending_files.count(entry.file_id)) continue;
    rec::UploadStart start;
    start.op_id = uuid_text(new_uuid_v4());
    start.file_id = uuid_text(entry.file_id);
    start.path = path;
    // An entry at version 7 gets a tombstone of version 8 with parent 7.
    start.version = entry.version + 1;
    start.parent_version = entry.version;
    start.tombstone = true;
    start.sha = b64(entry.sha);
    start.wrapped_ck = b64(entry.wrapped_ck);
    // Lets upload_op send the tombstone even though the local file is still there.
    start.root_removal = true;
    auto queued = append_and_apply(context, start);
    if (!queued) return queued;
  }
  return Done{};
}

}  // namespace vellumly::vault
