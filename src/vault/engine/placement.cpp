// Where a vault path lives on this device, and every change the engine makes to a user's files:
// placing downloads, moving edited files aside, applying remote deletes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "blake3.h"
#include "common/atomic_file.hpp"
#include "common/file_ops.hpp"
#include "folder_flush.hpp"
#include "account/base64.hpp"
#include "vault/engine.hpp"
#include "vault/replay.hpp"
#include "vault/vault_store.hpp"

namespace vellumly::vault {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashPiece = 8192;

// A backslash separates on every host, even where it is legal in a file name, so a path splits the
// same way on all devices.
bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_drive(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// The components of the part after the root id, under the rules every device of the account
// applies, whatever this host would allow.
SyncResult<std::vector<std::string>> checked_components(std::string_view rest) {
  auto unsafe = [&] { return SyncError::journal("unsafe path component in: " + std::string(rest)); };
  // Catches "C:/x", "//host" and their backslash forms, which get a message of their own. "C:x"
  // and "/x" are refused a little further down as unsafe components.
  if ((is_drive(rest) && rest.size() > 2 && is_sep(rest[2])) || (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1]))) {
    return SyncError::journal("unsafe absolute path: " + std::string(rest));
  }
  // System calls stop at a NUL, so the path they use would differ from the one checked here.
  if (rest.find('\0') != std::string_view::npos) return unsafe();
  if (is_drive(rest) || (!rest.empty() && is_sep(rest[0]))) return unsafe();
  std::vector<std::string> parts;
  std::size_t at = 0;
  bool first = true;
  // The loop also visits the empty part after a trailing separator. Empty parts and later "."
  // parts are dropped, so "a//b/./c/" gives a, b, c; a leading "." or a ".." anywhere is refused.
  while (at <= rest.size()) {
    std::size_t end = at;
    while (end < rest.size() && !is_sep(rest[end])) ++end;
    const std::string_view part = rest.substr(at, end - at);
    if (part == "..") return unsafe();
    if (part == "." && first) return unsafe();
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (!part.empty()) first = false;
    at = end + 1;
  }
  // Without a component the path would mean the root folder itself, which must never be treated as
  // a file.
  if (parts.empty()) return unsafe();
  return parts;
}

// rest is a view into the string given to split_vault_path, so that string must outlive the Split.
struct Split {
  Uuid root{};
  std::string_view rest;
};

SyncResult<Split> split_vault_path(std::string_view vault_path) {
  const std::size_t slash = vault_path.find('/');
  const auto id = slash == std::string_view::npos ? std::nullopt : parse_uuid(vault_path.substr(0, slash));
  if (!id) return SyncError::journal("unnamespaced path in multi-root: " + std::string(vault_path));
  // An id exists only if a slash was found, so slash + 1 is in range here.
  return Split{*id, vault_path.substr(slash + 1)};
}

// The pointer leads into config.routes and holds only while that list is unchanged. If an id
// appears twice, the first route wins.
const Route* route_of(const EngineConfig& config, const Uuid& id) {
  for (const auto& r : config.routes) {
    if (r.root_id == id) return &r;
  }
  return nullptr;
}

std::uint64_t seconds_since_1970(const struct stat& st) {
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// Days since 1970-01-01 to the proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 1 March of year 0, so that a leap day falls at the end of a counted year. For day
  // 0 this gives era 4, doe 135080, yoe 369 and doy 306, then mp 10 and d 1. Month 10 counted from
  // March is January, and the last line moves the year from 1969 to 1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

std::string conflict_base(std::string_view vault_path, const Uuid& device_id, std::uint64_t seconds,
                          std::string& ext) {
  const std::size_t slash = vault_path.rfind('/');
  const std::string_view prefix = slash == std::string_view::npos ? std::string_view() : vault_path.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? vault_path : vault_path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  std::string_view stem = name;
  ext.clear();
  // Only the last dot splits: "a.tar.gz" has the stem "a.tar" and the extension ".gz". A name
  // whose only dot comes first, like ".profile", is all stem.
  if (dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = std::string(name.substr(dot));
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  // Whole days since 1970 give the date in UTC, so the name does not depend on the device's time
  // zone.
  civil_from_days(static_cast<std::int64_t>(seconds / 86'400), y, m, d);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", device_id[0], device_id[1], device_id[2], device_id[3]);
  char date[32];
  std::snprintf(date, sizeof date, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  // For example "docs/report (conflict from 0a1b2c3d, 1970-01-01)". The extension is returned
  // separately so that candidate can put a number in front of it and the file keeps its type: "...
  // 2.txt".
  return std::string(prefix) + std::string(stem) + " (conflict from " + hex + ", " + date + ")";
}

std::string candidate(const std::string& base, const std::string& ext, unsigned n) {
  return n == 1 ? base + ext : base + " " + std::to_string(n) + ext;
}

// Copies the rest of `from` to `to`; 0 or the error number.
int copy_all(int from, int to) {
  std::array<char, 1 << 16> buf{};
  for (;;) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (const int err = common::write_all(to, std::string_view(buf.data(), static_cast<std::size_t>(n)))) return err;
  }
}

// Looks at the name itself, so a link whose target is gone still counts as taken.
bool exists_nofollow(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Renames `local` to the first free conflict copy of `vault_path`; the copy's vault path.
SyncResult<std::string> rename_aside(const EngineConfig& config, std::string_view vault_path, const Uuid& device,
                                     std::uint64_t seconds, const fs::path& local) {
  std::string ext;
  const std::string base = conflict_base(vault_path, device, seconds, ext);
  for (unsigned n = 1;; ++n) {
    const std::string name = candidate(base, ext, n);
    auto target = namespace_path(config, name);
    if (!target) return target.error();
    // Only skips names known to be taken. The rename below is what protects an existing file: if
    // the name is taken in the meantime, it fails with EEXIST and the loop tries the next number.
    if (exists_nofollow(*target)) continue;
    if (auto ec = detail::create_folders(config, target->parent_path())) return SyncError::io_error(ec);
    if (common::file_ops::rename_no_replace(local.c_str(), target->c_str()) == 0) {
      // Flushed at once, not grouped, so the new name is durable before the caller journals the
      // move.
      common::flush_folder(target->parent_path());
      return name;
    }
    if (errno != EEXIST) return SyncError::last_io_error();
  }
}

}  // namespace

// A path "<root>/a/b.txt" becomes a/b.txt below the route's folder, or below unrouted/<root> if
// this device has no route for the root. Only the text of the path is checked, so links on disk
// are left to lies_under_link.
SyncResult<fs::path> namespace_path(const EngineConfig& config, std::string_view vault_path) {
  auto split = split_vault_path(vault_path);
  if (!split) return split.error();
  auto parts = checked_components(split->rest);
  if (!parts) return parts.error();
  const Route* route = route_of(config, split->root);
  fs::path out = route ? route->folder : config.unrouted / uuid_text(split->root);
  for (const auto& p : *parts) out /= p;
  return out;
}

// Empty both for a malformed path and for a root without a route; a caller that must tell these
// apart needs namespace_path.
std::optional<fs::path> route_folder_of(const EngineConfig& config, std::string_view vault_path) {
  auto split = split_vault_path(vault_path);
  if (!split) return std::nullopt;
  const Route* route = route_of(config, split->root);
  if (!route) return std::nullopt;
  return route->folder;
}

// Checks every step below the route's folder, the last one included, so a path that is itself a
// link gives true. The route's folder is not checked, so a root may be reached through a link.
// Without a route the answer is false.
bool lies_under_link(const EngineConfig& config, std::string_view vault_path, const fs::path& local) {
  const auto base = route_folder_of(config, vault_path);
  if (!base) return false;
  fs::path at = *base;
  for (const auto& part : local.lexically_relative(*base)) {
    at /= part;
    struct stat st{};
    if (::lstat(at.c_str(), &st) != 0) return false;  // nothing further exists to pass through
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

SyncResult<Hash32> hash_local_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SyncError::last_io_error();
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::array<std::uint8_t, kHashPiece> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may change errno.
      const SyncError e = SyncError::last_io_error();
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    blake3_hasher_update(&hasher, buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  Hash32 out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

// Only proposes a name and reserves nothing, so another file may take it before the caller uses
// it. rename_aside does the search and the move together.
SyncResult<std::string> conflict_copy_name(const EngineConfig& config, std::string_view vault_path,
                                           const Uuid& device_id, std::uint64_t seconds) {
  std::string ext;
  const std::string base = conflict_base(vault_path, device_id, seconds, ext);
  for (unsigned n = 1;; ++n) {
    const std::string name = candidate(base, ext, n);
    auto local = namespace_path(config, name);
    if (!local) return local.error();
    if (!exists_nofollow(*local)) return name;
  }
}

// Dates the copy by the file's own modification time. It writes no journal record, unlike
// settle_conflicting_op.
SyncResult<Done> move_local_aside(EngineContext& context, std::string_view vault_path, const fs::path& local,
                                  RunReport& report) {
  struct stat st{};
  if (::lstat(local.c_str(), &st) != 0) return SyncError::last_io_error();
  auto moved = rename_aside(context.config, vault_path, context.state.device_id, seconds_since_1970(st), local);
  if (!moved) return moved.error();
  ++report.conflict_copies;
  return Done{};
}

SyncResult<Done> settle_conflicting_op(EngineContext& context, const PendingOp& op_in, RunReport& report) {
  // A copy, so that op stays valid even if op_in refers to an entry that the journal calls below
  // change or remove.
  const PendingOp op = op_in;
  auto local = namespace_path(context.config, op.path);
  if (!local) return local.error();
  // Nothing is left to move. A run that stopped after the rename but before the operation was
  // finished also ends up here the next time and simply finishes it.
  if (!exists_nofollow(*local)) return finish_op(context, op);
  auto moved = rename_aside(context.config, op.path, context.state.device_id, op.mtime, *local);
  if (!moved) return moved.error();
  // Written only after the rename has succeeded, so the journal never names a conflict copy that
  // was not made. The operation is finished last.
  auto rec = append_and_apply(context, rec::ConflictMoved{uuid_text(op.file_id), op.path, *moved});
  if (!rec) return rec;
  ++report.conflict_copies;
  return finish_op(context, op);
}

// The rename replaces whatever is at the destination in one step, so any local edits must be moved
// aside beforehand. Every failure of the rename leads to the copy below, not only one between file
// systems.
SyncResult<Done> place_file(const fs::path& plaintext, const fs::path& destination) {
  if (common::file_ops::rename(plaintext.c_str(), destination.c_str()) == 0) {
    detail::flush_placed_folder(destination.parent_path());
    return Done{};
  }
  if (!destination.has_parent_path()) return SyncError::journal("destination has no parent");
  // Another file system: a copy that lands whole or not at all, like the rename would have.
  const int from = ::open(plaintext.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return SyncError::last_io_error();
  struct stat st{};
  if (::fstat(from, &st) != 0) {
    const SyncError e = SyncError::last_io_error();
    ::close(from);
    return e;
  }
  try {
    // The mode keeps the permission bits and drops the file type. The folder flush is turned off
    // here because flush_placed_folder does it afterwards, which lets a grouped run flush each
    // folder once instead of once per file.
    common::write_file_atomic_with(destination, [from](int to) { return copy_all(from, to); },
                                   {.temp_prefix = kPlaceTempPrefix,
                                    .mode = st.st_mode & 07777,
                                    .follow_link = false,
                                    .flush_folder = false});
  } catch (const common::AtomicWriteError& e) {
    ::close(from);
    return SyncError::io_error(std::error_code(e.error_number(), std::generic_category()));
  }
  ::close(from);
  ::unlink(plaintext.c_str());
  // The copy is already in place, so a failed unlink of the source is ignored and does not turn a
  // finished placement into an error.
  detail::flush_placed_folder(destination.parent_path());
  return Done{};
}

// Takes the deletes in order and stops at the first error; those handled before it stay applied
// and journaled. A file is removed only if its content still has the hash in the index, otherwise
// it is kept and reported.
SyncResult<Done> apply_remote_delete(EngineContext& context, const std::vector<std::pair<WireEntry, std::string>>& deletes,
                                     RunReport& report) {
  if (deletes.empty()) return Done{};
  const VaultIndex index = load_vault_index(context.config.store / kVaultIndexFolder);
  for (const auto& [entry, path] : deletes) {
    auto step = step_budget(*context.budget);
    if (!step) return step;
    auto local = namespace_path(context.config, path);
    if (!local) return local.error();
    const rec::IndexDelete record{uuid_text(entry.file_id), path, entry.version};
    const auto root = parse_uuid(std::string_view(path).substr(0, path.find('/')));
    // For a root listed as removed only the record is written: its local files are not touched,
    // and nothing is added to the count of deleted files.
    if (root && index.removed.count(*root)) {
      auto r = append_and_apply(context, record);
      if (!r) return r;
      continue;
    }
    const auto indexed = context.state.path_index.find(path);
    // The path now belongs to another file, so this delete must neither remove it nor write a
    // record for the path.
    if (indexed != context.state.path_index.end() && indexed->second.file_id != entry.file_id) continue;
    // Behind a link the path may lead outside the root, so such a file is neither hashed nor
    // unlinked; the delete is journaled and an alert raised.
    const bool linked = lies_under_link(context.config, path, *local);
    if (!linked && !exists_nofollow(*local)) {
      auto r = append_and_apply(context, record);
      if (!r) return r;
      ++report.deleted;
      continue;
    }
    if (!linked && indexed != context.state.path_index.end()) {
      auto sha = hash_local_file(*local);
      // A file that cannot be hashed fails this test as well and is kept, since nothing shows that
      // it is unchanged.
      if (sha && *sha == indexed->second.sha) {
        // The file goes first and the record second. If the run stops in between, the next one
        // finds the file missing and writes the record then; in the reverse order the file would
        // stay on disk although its delete was already journaled.
        if (::unlink(local->c_str()) != 0) return SyncError::last_io_error();
        common::flush_folder(local->parent_path());
        auto r = append_and_apply(context, record);
        if (!r) return r;
        ++report.deleted;
        continue;
      }
    }
    // Reached for edited files, paths through links, files that could not be read and files the
    // index does not know. The delete is recorded in each case, and the alert tells the user that
    // the file is still there.
    auto r = append_and_apply(context, record);
    if (!r) return r;
    report.alerts.push_back("kept locally edited '" + path + "' that was deleted on another device");
  }
  return Done{};
}

}  // namespace vellumly::vault
