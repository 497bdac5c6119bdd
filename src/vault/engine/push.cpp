// Local changes into ops: the walk of each active root, the comparison with the path index, and
// one staged, journalled and uploaded op per change.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/utf8.hpp"
#include "account/base64.hpp"
#include "crypto/primitives.hpp"
#include "crypto/sealed.hpp"
#include "vault/engine.hpp"
#include "vault/vault_store.hpp"
#include "work_ahead.hpp"

namespace vellumly::vault {

namespace fs = std::filesystem;

namespace {

std::string b64(crypto::ByteView bytes) { return account::base64_encode(bytes); }

// Consulted only for folders directly inside a root (depth 1); every other name that starts with a
// dot is left out of the walk. So .study/x is listed, while notes/.study/x is not.
bool kept_dot_folder(std::string_view name) { return name == ".study" || name == ".tasks" || name == ".audio"; }

// Compares the text of the paths after normalising, so a/./b equals a/b; links are not resolved.
bool same_folder(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// Takes the path relative to its root. A backslash counts anywhere, a drive-letter prefix only at
// the very start: "c:x" is foreign, "a/c:x" is not.
bool foreign_name(std::string_view relative) {
  if (relative.find('\\') != std::string_view::npos) return true;
  return relative.size() >= 2 && relative[1] == ':' &&
         ((relative[0] >= 'A' && relative[0] <= 'Z') || (relative[0] >= 'a' && relative[0] <= 'z'));
}

// The path goes through a lossy conversion because file names are raw bytes and need not be valid
// UTF-8.
SyncError walk_error(const fs::path& at, int err) {
  SyncError e = SyncError::io_error(std::error_code(err, std::generic_category()));
  e.message = "walk " + common::utf8_lossy(at.native()) + ": " + std::error_code(err, std::generic_category()).message();
  return e;
}

// Blobs staged ahead of the change being journalled and uploaded: their flushes overlap.
constexpr std::size_t kStagedAhead = 4;

// Files are hashed by a few threads at once: a no-change run reads every byte of every root.
constexpr unsigned kHashThreads = 4;

struct Found {
  std::string vault_path;
  fs::path path;
  LocalFile file;
};

// Hashes every found file; the first failure in listing order is the result.
SyncResult<Done> hash_all(std::vector<Found>& found) {
  // The counter hands each index to exactly one thread, and a thread writes only the slots of
  // found and errors at its own index. That is why no lock is needed, and why errors has its full
  // size before any thread starts.
  std::atomic<std::size_t> next{0};
  std::vector<std::optional<SyncError>> errors(found.size());
  auto work = [&] {
    for (std::size_t i = next++; i < found.size(); i = next++) {
      auto sha = hash_local_file(found[i].path);
      if (sha) {
        found[i].file.sha = *sha;
      } else {
        errors[i] = sha.error();
      }
    }
  };
  // The calling thread hashes too, so the helpers are one fewer than the wanted total: 10 files
  // give 3 helpers, 2 files give 1, and 1 or 0 files give none.
  const unsigned helpers = std::min<std::size_t>(kHashThreads, found.size()) > 1
                               ? std::min<unsigned>(kHashThreads, static_cast<unsigned>(found.size())) - 1
                               : 0;
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (unsigned t = 0; t < helpers; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  // Read only after all joins and in index order, so the reported error does not depend on which
  // thread failed first.
  for (auto& e : errors) {
    if (e) return *e;
  }
  return Done{};
}

struct Walker {
  const fs::path& root;
  std::string prefix;
  std::vector<Found>& found;
  const std::vector<fs::path>& excluded;
  WalkAlerts* alerts;

  // Collects all names and closes the handle before descending, so a deep tree does not hold one
  // open descriptor per level. The first failure anywhere ends the whole walk: a listing with gaps
  // would make the files in them look deleted.
  SyncResult<Done> folder(const fs::path& dir, const std::string& relative, int depth) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return walk_error(dir, errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart. It
    // must be zero beforehand, and it is saved before closedir can change it.
    errno = 0;
    while (dirent* ent = ::readdir(d)) {
      const std::string_view name = ent->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return walk_error(dir, err);
    for (const auto& name : names) {
      const fs::path path = dir / name;
      struct stat st{};
      // lstat does not follow links, so a link is neither a folder nor a regular file here and is
      // passed over further down. This also keeps the recursion from looping through a link.
      if (::lstat(path.c_str(), &st) != 0) return walk_error(path, errno);
      const bool is_dir = S_ISDIR(st.st_mode);
      if (is_dir && std::any_of(excluded.begin(), excluded.end(), [&](const fs::path& x) { return same_folder(x, path); })) {
        continue;
      }
      if (name[0] == '.' && !(depth == 1 && is_dir && kept_dot_folder(name))) continue;
      const std::string child = relative.empty() ? name : relative + "/" + name;
      if (is_dir) {
        auto inner = folder(path, child, depth + 1);
        if (!inner) return inner;
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      if (!common::is_valid_utf8(child)) continue;
      if (foreign_name(child)) {
        if (alerts) alerts->push_back("'" + child + "' has a name other devices cannot use; not synced");
        continue;
      }
      LocalFile file;
      file.size = static_cast<std::uint64_t>(st.st_size);
      // A time before 1970 is negative and would wrap to a huge unsigned value, so it becomes 0.
      file.mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
      // The hash is not set yet; hash_all fills it in once the walk is complete.
      found.push_back({prefix + child, path, file});
    }
    return Done{};
  }
};

using Change = PushChange;

std::optional<Uuid> root_of(const std::string& path) {
  const std::size_t slash = path.find('/');
  if (slash == std::string::npos) return std::nullopt;
  return parse_uuid(std::string_view(path).substr(0, slash));
}

// What a change's op needs from the path index and the walk, copied: it is staged on another
// thread while this one journals the ops before it (and changes the index).
struct ChangeInputs {
  Change change;
  std::optional<IndexEntry> indexed;  // Deleted, Modified: the path's entry; Renamed: the old path's
  std::optional<LocalFile> file;      // all but Deleted
};

// A change's upload-start record with its blob staged (flushed); none when the file is over the
// cap. Touches nothing but the staging folder.
SyncResult<std::optional<rec::UploadStart>> stage_change(const EngineConfig& config, const ChangeInputs& in) {
  const Change& change = in.change;
  const Uuid& account = config.account_id;
  rec::UploadStart start;
  start.path = change.path;

  // A delete carries no blob, so it returns before any key or file work. With the index at version
  // 3 it names version 4 and parent 3, the step of one that select_fast_forwards demands of an
  // entry.
  if (change.kind == Change::Kind::Deleted) {
    const IndexEntry& entry = *in.indexed;
    start.file_id = uuid_text(entry.file_id);
    start.version = entry.version + 1;
    start.parent_version = entry.version;
    start.tombstone = true;
    start.sha = b64(entry.sha);
    start.wrapped_ck = b64(entry.wrapped_ck);
    return std::optional<rec::UploadStart>(std::move(start));
  }
  const LocalFile& file = *in.file;
  // An empty result makes process report the path as too large. A rename passes whatever its size,
  // because its content matches an entry already in the index.
  if (change.kind != Change::Kind::Renamed && file.size > config.per_file_cap) return std::optional<rec::UploadStart>();
  Uuid file_id{};
  crypto::SecretKey content_key;
  crypto::Bytes wrapped;
  // A new file gets its own id and content key. The key is sealed with the account id followed by
  // the file id, the same two ids that unwrap_content_key is given when the key is opened again.
  if (change.kind == Change::Kind::Added) {
    file_id = new_uuid_v4();
    crypto::random_bytes(content_key.span());
    crypto::Bytes ids(account.begin(), account.end());
    ids.insert(ids.end(), file_id.begin(), file_id.end());
    wrapped = crypto::seal_v1(config.data_key, content_key, ids);
    start.version = 1;
  } else {
    // Later versions keep the file's id, content key and wrapped key; only the version moves on. A
    // rename still writes a new blob, because the associated data includes the version and pulling
    // devices verify against the new one.
    const IndexEntry& entry = *in.indexed;
    auto key = crypto::unwrap_content_key(entry.wrapped_ck, config.data_key, account, entry.file_id);
    if (!key) return SyncError::from_crypto(key.error());
    content_key = *key;
    file_id = entry.file_id;
    wrapped = entry.wrapped_ck;
    start.version = entry.version + 1;
    start.parent_version = entry.version;
    if (change.kind == Change::Kind::Renamed) start.old_path = change.old_path;
  }
  start.file_id = uuid_text(file_id);
  start.blob_ref = uuid_text(new_uuid_v4());
  auto source = namespace_path(config, change.path);
  if (!source) return source.error();
  const fs::path staged = staging_folder(config.store) / staged_blob_name(start.blob_ref);
  auto size = write_blob_file(*source, content_key, blob_associated_data(account, file_id, start.version), staged);
  if (!size) return size.error();
  start.upload_blob = true;
  start.sha = b64(file.sha);
  start.ct_size = *size;
  start.mtime = file.mtime;
  start.wrapped_ck = b64(wrapped);
  return std::optional<rec::UploadStart>(std::move(start));
}

using Staged = SyncResult<std::optional<rec::UploadStart>>;

// One change, staged ahead: journalled and uploaded. Stale when the ledger head moved.
SyncResult<Stale> process(EngineContext& context, const Change& change, Staged staged, RunReport& report) {
  if (!staged) return staged.error();
  if (!*staged) {
    report.too_large.push_back(change.path);
    return Stale{};
  }
  rec::UploadStart start = std::move(**staged);
  // The op is journalled before its upload starts, so a stop at the budget check leaves it
  // recorded as pending. The upload then addresses it by position, which relies on the record just
  // applied being the last of pending_ops.
  start.op_id = uuid_text(new_uuid_v4());
  auto queued = append_and_apply(context, start);
  if (!queued) return queued.error();
  auto step = step_budget(*context.budget);
  if (!step) return step.error();
  return upload_op(context, context.state.pending_ops.size() - 1, report);
}

}  // namespace

// The root id in front of each path lets several roots share one listing without clashes, and
// root_of reads it back later. Files enter the listing only after the walk and all hashing
// succeeded, so a failed root adds none.
SyncResult<Done> walk_root(const fs::path& folder, const Uuid& root_id, LocalListing& listing,
                           const std::vector<fs::path>& excluded, WalkAlerts* alerts) {
  std::vector<Found> found;
  Walker walker{folder, uuid_text(root_id) + "/", found, excluded, alerts};
  auto walked = walker.folder(folder, "", 1);
  if (!walked) return walked;
  auto hashed = hash_all(found);
  if (!hashed) return hashed;
  for (auto& f : found) listing[std::move(f.vault_path)] = f.file;
  return Done{};
}

// Decides by path and hash alone; size and time play no part. A new path is a rename only if
// exactly one missing path has its hash. Index {a:h} with local {b:h} gives a renamed to b. Index
// {a:h, b:h} with local {c:h} is ambiguous and gives c added, a and b deleted.
std::vector<PushChange> detect_changes(const LocalListing& local, const std::map<std::string, Hash32>& indexed) {
  std::vector<std::pair<std::string, Hash32>> missing;
  for (const auto& [path, sha] : indexed) {
    if (!local.count(path)) missing.emplace_back(path, sha);
  }
  std::vector<Change> changes;
  for (const auto& [path, file] : local) {
    const auto known = indexed.find(path);
    if (known != indexed.end()) {
      if (known->second != file.sha) changes.push_back({Change::Kind::Modified, path, {}});
      continue;
    }
    std::vector<std::size_t> same;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (missing[i].second == file.sha) same.push_back(i);
    }
    if (same.size() == 1) {
      changes.push_back({Change::Kind::Renamed, path, missing[same[0]].first});
      // Each missing path can be the source of one rename only, and must not also be reported as
      // deleted. With a missing and new copies b and c, b becomes the rename and c is added.
      missing.erase(missing.begin() + static_cast<std::ptrdiff_t>(same[0]));
    } else {
      changes.push_back({Change::Kind::Added, path, {}});
    }
  }
  for (const auto& [path, sha] : missing) changes.push_back({Change::Kind::Deleted, path, {}});
  return changes;
}

// Partial is the cautious default: push_changes then does not read a file's absence as a deletion.
// A root becomes Full only when listed as hydrated, and a removed root or one without a readable
// marker is Skipped even if hydrated.
std::map<Uuid, RootStatus> root_statuses(const EngineContext& context) {
  const VaultIndex index = load_vault_index(context.config.store / kVaultIndexFolder);
  std::map<Uuid, RootStatus> out;
  for (const auto& route : context.config.routes) {
    RootStatus status = RootStatus::Partial;
    if (route.root_id == kNilRootId) {
      status = RootStatus::Full;
    } else if (index.removed.count(route.root_id) ||
               !read_root_marker(route.folder, route.root_id, context.config.account_id)) {
      status = RootStatus::Skipped;
    } else if (context.config.hydrated.count(route.root_id)) {
      status = RootStatus::Full;
    }
    out.emplace(route.root_id, status);
  }
  return out;
}

SyncResult<Stale> push_changes(EngineContext& context, RunReport& report) {
  auto statuses = root_statuses(context);
  std::vector<const Route*> active;
  for (const auto& route : context.config.routes) {
    if (statuses[route.root_id] != RootStatus::Skipped) active.push_back(&route);
  }
  LocalListing local;
  WalkAlerts alerts;
  for (const Route* route : active) {
    std::error_code ec;
    if (!fs::is_directory(route->folder, ec)) {
      statuses[route->root_id] = RootStatus::Skipped;
      continue;
    }
    std::vector<fs::path> excluded;
    const fs::path base = route->folder.lexically_normal();
    for (const Route* other : active) {
      if (other->root_id == route->root_id) continue;
      // Finds roots nested inside this one, so their files are not listed under both. From /v, the
      // root /v/sub gives "sub" and is excluded, while /w gives "../w" and is not.
      const fs::path rel = other->folder.lexically_normal().lexically_relative(base);
      if (!rel.empty() && *rel.begin() != ".." && rel != ".") excluded.push_back(other->folder);
    }
    auto walked = walk_root(route->folder, route->root_id, local, excluded, &alerts);
    if (!walked) return walked.error();
  }
  for (auto& a : alerts) report.alerts.push_back(std::move(a));

  const JournalState& s = context.state;
  // These paths are left out of the listing here and out of the index below. Dropping them from
  // one side only would turn them into added or deleted files.
  for (const auto& moved : s.conflict_moved) local.erase(moved);
  std::map<std::string, Hash32> indexed;
  for (const auto& [path, entry] : s.path_index) {
    if (s.conflict_moved.count(path)) continue;
    const auto root = root_of(path);
    if (!root) continue;
    if (*root != kNilRootId) {
      // Entries left out here cannot become deletes. If a Partial root has a and b in the index
      // but only a on disk, a is compared and b is ignored.
      const auto status = statuses.find(*root);
      if (status == statuses.end() || status->second == RootStatus::Skipped) continue;
      if (status->second == RootStatus::Partial && !local.count(path)) continue;
    }
    indexed.emplace(path, entry.sha);
  }
  const std::vector<Change> changes = detect_changes(local, indexed);
  std::vector<ChangeInputs> inputs;
  inputs.reserve(changes.size());
  for (const auto& change : changes) {
    ChangeInputs in{change, std::nullopt, std::nullopt};
    if (change.kind != Change::Kind::Added) {
      // The lookup cannot miss: modified, deleted and old paths all come from indexed, which was
      // built from this same path_index.
      in.indexed = s.path_index.at(change.kind == Change::Kind::Renamed ? change.old_path : change.path);
    }
    if (change.kind != Change::Kind::Deleted) in.file = local.at(change.path);
    inputs.push_back(std::move(in));
  }
  // Blobs are encrypted and flushed a few changes ahead; each is journalled and uploaded in turn.
  const EngineConfig& config = context.config;
  // The workers read inputs by reference, so it must be complete before this line and outlive the
  // object, which its earlier declaration ensures. Only results with upload_blob set have a staged
  // file to remove; deletes and files over the cap have none.
  detail::WorkAhead<Staged> ahead(
      inputs.size(), kStagedAhead, [&](std::size_t i) { return stage_change(config, inputs[i]); },
      [&](std::size_t, Staged& staged) {
        if (staged && *staged && (*staged)->upload_blob) {
          ::unlink((staging_folder(config.store) / staged_blob_name((*staged)->blob_ref)).c_str());
        }
      });
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto step = step_budget(*context.budget);
    if (!step) return step.error();
    auto done = process(context, changes[i], ahead.take(i), report);
    if (!done) return done.error();
    // The remaining changes are not journalled, since their versions were derived from the index
    // as it stood before the head moved.
    if (done->stale) return Stale{true};
  }
  return Stale{};
}

}  // namespace vellumly::vault
