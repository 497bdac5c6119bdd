/*
 * Keeps the list of vault roots in step with the index and ties each root to a local folder
 * through a marker file. scan_roots runs the whole pass: it claims roots for the account, applies
 * removals, makes folders for new roots and then moves files waiting in the unrouted folder into
 * place. The marker functions decide whether a folder belongs to a root, and the move helpers keep
 * a differing file at the target by giving the arriving one a conflict name.
 */
#include "vault/roots.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>

#include "common/atomic_file.hpp"
#include "common/file_io.hpp"
#include "common/file_ops.hpp"
#include "common/os_error.hpp"
#include "vault/state_file.hpp"

namespace vellumly::vault {

namespace fs = std::filesystem;

namespace {

using DoneOrText = crypto::Result<crypto::Done, std::string>;

// A record's folder is usable only as an absolute path: an empty or relative one would be read
// and written against whatever the process's working folder is.
bool usable_folder(std::string_view path) { return !path.empty() && fs::path(path).is_absolute(); }

// A file that cannot be read gives nullopt whatever the cause, so callers cannot tell a missing
// file from a failed read.
std::optional<std::string> read_small_file(const fs::path& file) {
  try {
    return common::read_whole_file(file.string());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Sizes are compared first to avoid reading files that cannot match. A file that cannot be read
// counts as different, which sends place_file to a conflict name instead of a replacement.
bool same_content(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  const auto x = read_small_file(a);
  const auto y = read_small_file(b);
  return x && y && *x == *y;
}

std::string today_utc() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return out;
}

// "<stem> (conflict from unrouted, YYYY-MM-DD)<ext>", then with " 2", " 3" ... before the
// extension. A leading dot belongs to the stem.
fs::path conflict_candidate(const fs::path& target, unsigned n) {
  const std::string name = target.filename().string();
  // Only the last dot splits: "notes.tar.gz" gives "notes.tar" and ".gz", while ".env" has its dot
  // at 0 and stays whole. For n = 2, "a.txt" becomes "a (conflict from unrouted, YYYY-MM-DD)
  // 2.txt".
  const std::size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : "";
  std::string candidate = stem + " (conflict from unrouted, " + today_utc() + ")";
  if (n > 1) candidate += " " + std::to_string(n);
  return target.parent_path() / (candidate + ext);
}

// Copies into a name that must not exist yet, whole or not at all, then removes the source. For
// moves the file system cannot do with a rename.
int copy_exclusive(const fs::path& from, const fs::path& to) {
  const auto bytes = read_small_file(from);
  if (!bytes) return EIO;
  try {
    common::write_file_atomic(to, *bytes, {.replace = false});
  } catch (const common::AtomicWriteError& e) {
    return e.error_number();
  }
  ::unlink(from.c_str());
  return 0;
}

// Moves one file to `target` without ever replacing a different file there.
DoneOrText place_file(const fs::path& from, const fs::path& target) {
  auto attempt = [&](const fs::path& to) -> int {
    // The check for an existing target and the rename are one step, so a file that appears in
    // between is not overwritten. Errors other than EEXIST fall through to the copy.
    if (common::file_ops::rename_no_replace(from.c_str(), to.c_str()) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
    return copy_exclusive(from, to);
  };
  int err = attempt(target);
  if (err == EEXIST && same_content(from, target)) {
    // The same bytes: taking the arriving file loses nothing.
    if (::rename(from.c_str(), target.c_str()) == 0) return crypto::Done{};
    err = errno;
  }
  // Tries numbered names until one is free; an error other than EEXIST ends the loop and is
  // reported.
  for (unsigned n = 1; err == EEXIST; ++n) err = attempt(conflict_candidate(target, n));
  if (err != 0) return common::os_error_text(err);
  return crypto::Done{};
}

// Recurses with the same base and destination, so the path below base is kept: base /u/id and
// entry /u/id/a/b.txt give destination/a/b.txt. Only non-folder entries are moved, so empty
// folders are not recreated and the source folders stay behind. The first error stops the move,
// and files already moved stay moved.
DoneOrText move_tree(const fs::path& base, const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return common::os_error_text(ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return common::os_error_text(ec.value());
    const fs::path entry = it->path();
    std::error_code type_ec;
    // symlink_status keeps a link to a folder from being walked; the link is handled as a single
    // entry.
    if (fs::is_directory(fs::symlink_status(entry, type_ec))) {
      auto r = move_tree(base, entry, destination);
      if (!r) return r;
      continue;
    }
    const fs::path rel = entry.lexically_relative(base);
    // An entry outside base would otherwise be placed outside destination through "..".
    if (rel.empty() || *rel.begin() == "..") return std::string("prefix not found");
    const fs::path target = destination / rel;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return common::os_error_text(ec.value());
    auto placed = place_file(entry, target);
    if (!placed) return placed;
  }
  if (ec) return common::os_error_text(ec.value());
  return crypto::Done{};
}

// False means either that there are entries or that the folder could not be opened; listable tells
// the two apart.
bool is_folder_empty(const fs::path& folder, bool& listable) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  listable = !ec;
  return !ec && it == fs::directory_iterator();
}

// The pointer goes into the vector, so a push_back may invalidate it. scan_roots looks the root up
// afresh for each id.
VaultRoot* find_root(std::vector<VaultRoot>& roots, const Uuid& id) {
  auto it = std::find_if(roots.begin(), roots.end(), [&](const VaultRoot& r) { return r.root_id == id; });
  return it == roots.end() ? nullptr : &*it;
}

}  // namespace

Uuid parse_root_id(const json::Value& value) {
  if (!value.is_string()) json::invalid_type(value, "a string");
  const auto id = parse_uuid(value.as_string());
  if (!id) json::fail_at(value, "invalid rootId uuid");
  return *id;
}

Uuid parse_marker_fields(const json::Array& items, std::size_t index) {
  if (index >= items.size()) json::fail_at(json::Pos{}, "invalid length " + std::to_string(items.size()));
  return parse_root_id(items[index]);
}

// Accepts an object, or an array holding the root id and then the account id. A repeated key, a
// missing field or malformed JSON means no valid marker, while unknown keys are ignored. The
// account is compared as text, so it must be spelled as uuid_text writes it.
bool read_root_marker(const fs::path& folder, const Uuid& root_id, const Uuid& account_id) {
  if (folder.empty()) return false;
  const auto text = read_small_file(folder / kMarkerName);
  if (!text) return false;
  try {
    const json::Value v = json::parse(*text);
    std::optional<Uuid> id;
    std::optional<std::string> account;
    if (v.is_object()) {
      for (const auto& m : v.as_object()) {
        if (m.key == "root_id") {
          if (id) return false;
          id = parse_root_id(m.value);
        } else if (m.key == "account_id") {
          if (account) return false;
          account = json::decode<std::string>(m.value);
        }
      }
    } else if (v.is_array() && v.as_array().size() == 2) {
      id = parse_marker_fields(v.as_array(), 0);
      account = json::decode<std::string>(v.as_array()[1]);
    }
    return id && account && *id == root_id && *account == uuid_text(account_id);
  } catch (const json::Error&) {
    return false;
  }
}

// A marker that already matches is left untouched, so repeated scans do not rewrite it. Otherwise
// the folder is created if needed and a new marker is written.
crypto::Result<crypto::Done, SyncError> write_root_marker(const fs::path& folder, const Uuid& root_id,
                                                          const Uuid& account_id) {
  if (read_root_marker(folder, root_id, account_id)) return crypto::Done{};
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return SyncError::io_error(ec);
  const std::string text =
      "{\"root_id\":\"" + uuid_text(root_id) + "\",\"account_id\":\"" + uuid_text(account_id) + "\"}";
  try {
    // Through a flushed temporary and a rename: a torn marker would silently stop the root.
    state_file::write_state_file(folder / kMarkerName, text);
  } catch (const common::OsError& e) {
    return SyncError::io_error(std::error_code(e.error_number(), std::generic_category()));
  }
  return crypto::Done{};
}

// Decides whether a name can serve as one folder name, including on Windows, whose reserved
// characters and device names are refused. Refusing "/" and ".." also keeps the result directly
// inside the hydration folder.
bool display_name_usable(std::string_view name) {
  if (name.empty() || name.size() > kMaxDisplayNameBytes || name == "." || name == "..") return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F, the C1 controls, are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(name[i + 1]) >= 0x80)
      return false;
    if (std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  // Windows drops trailing spaces and dots, so such a name would not survive there unchanged.
  if (name.back() == ' ' || name.back() == '.') return false;
  // Device names are reserved with an extension too, so only the part before the first dot counts:
  // "nul.txt" gives "NUL" and is refused. "COM1" is refused below, but "COM10" passes because it
  // has five characters.
  std::string head(name.substr(0, name.find('.')));
  for (auto& ch : head)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  if (head == "CON" || head == "PRN" || head == "AUX" || head == "NUL") return false;
  if (head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")) && head[3] >= '1' && head[3] <= '9')
    return false;
  return true;
}

// Returns the ids of roots that got a new folder in this call. The list is changed in place, so
// after an error it may already hold part of the changes.
crypto::Result<std::vector<Uuid>, std::string> scan_roots(std::vector<VaultRoot>& roots, const VaultIndex& index,
                                                         const fs::path& hydration_folder,
                                                         const fs::path& unrouted_folder, const Uuid& account_id) {
  const std::string account = uuid_text(account_id);

  for (auto& r : roots) {
    // A root already tied to an account is not claimed again. One without an account is claimed if
    // its folder has the right marker or the index knows its id.
    if (r.account_id) continue;
    const bool marked = usable_folder(r.local_path) && read_root_marker(r.local_path, r.root_id, account_id);
    if (marked || index.roots.count(r.root_id) || index.removed.count(r.root_id)) r.account_id = account;
  }

  for (const auto& [id, removed_version] : index.removed) {
    if (id == kNilUuid) continue;
    std::error_code ignored;
    fs::remove_all(unrouted_folder / uuid_text(id), ignored);
    if (VaultRoot* r = find_root(roots, id)) {
      // A removal applies to its own version and older ones: removed at 5 marks a local root at 5,
      // but not one at 6.
      if (r->version <= removed_version) {
        r->removed = true;
        r->version = removed_version;
      }
    } else {
      // A removal is recorded even for a root that was not in the list, so its version is there
      // for later comparisons.
      VaultRoot tomb;
      tomb.root_id = id;
      tomb.account_id = account;
      tomb.version = removed_version;
      tomb.removed = true;
      roots.push_back(std::move(tomb));
    }
  }

  std::vector<Uuid> hydrated;
  for (const auto& [id, meta] : index.roots) {
    if (id == kNilUuid) continue;
    // The removal wins a tie: removed at 4 hides an index entry at 4, while an entry at 5 goes on.
    if (auto gone = index.removed.find(id); gone != index.removed.end() && gone->second >= meta.version) continue;
    if (VaultRoot* r = find_root(roots, id)) {
      if (r->version < meta.version) {
        r->display_name = meta.display_name;
        r->version = meta.version;
        r->removed = false;
      }
      continue;
    }
    // An unusable name affects only the folder, which is then named by the uuid; display_name
    // below keeps the index's text.
    const std::string name = display_name_usable(meta.display_name) ? meta.display_name : uuid_text(id);
    fs::path folder;
    // For "Photos" this tries "Photos", "Photos (2)" and so on. A name is taken if nothing is
    // there, if the folder is empty or if it already carries this root's marker. A status error
    // ends the search too, leaving write_root_marker to try the folder.
    for (unsigned n = 1;; ++n) {
      const fs::path candidate = hydration_folder / (n == 1 ? name : name + " (" + std::to_string(n) + ")");
      std::error_code ec;
      const auto status = fs::symlink_status(candidate, ec);
      bool listable = false;
      if (ec || !fs::exists(status) || read_root_marker(candidate, id, account_id) ||
          (fs::is_directory(status) && is_folder_empty(candidate, listable))) {
        folder = candidate;
        break;
      }
    }
    auto marked = write_root_marker(folder, id, account_id);
    if (!marked) return format_sync_error(marked.error());
    VaultRoot r;
    r.root_id = id;
    r.display_name = meta.display_name;
    r.local_path = folder.string();
    r.account_id = account;
    r.version = meta.version;
    r.enabled = true;
    roots.push_back(std::move(r));
    hydrated.push_back(id);
  }

  for (auto& r : roots) {
    if (!r.enabled || r.removed || r.account_id != account) continue;
    if (!usable_folder(r.local_path)) continue;
    const fs::path waiting = unrouted_folder / uuid_text(r.root_id);
    const bool is_new = std::find(hydrated.begin(), hydrated.end(), r.root_id) != hydrated.end();
    const bool marker_good = read_root_marker(r.local_path, r.root_id, account_id);
    bool listable = false;
    const bool has_entries = !is_folder_empty(waiting, listable) && listable;
    // A hydrated root whose marker is gone is left alone, with or without waiting files, so its
    // folder is not quietly recreated, for instance while a drive is absent. A root not yet
    // hydrated may go on without a marker, but only when files are waiting for it.
    const bool go_on = has_entries ? (is_new || marker_good || !r.hydrated) : (is_new || marker_good);
    if (!go_on) continue;
    auto marked = write_root_marker(r.local_path, r.root_id, account_id);
    if (!marked) return format_sync_error(marked.error());
    std::error_code ec;
    if (fs::exists(waiting, ec)) {
      auto moved = move_folder_contents(waiting, waiting, r.local_path);
      if (!moved) return moved.error();
      std::error_code ignored;
      // Reached only after every entry was moved; this clears the folders that move_tree leaves
      // behind.
      fs::remove_all(waiting, ignored);
    }
    // Set only once the waiting folder is gone, so a failed removal leaves a new root unhydrated.
    if (!fs::exists(waiting, ec)) r.hydrated = true;
  }
  return hydrated;
}

// A base above source keeps the levels between them: base /u with source /u/a puts /u/a/x at
// destination/a/x.
DoneOrText move_folder_contents(const fs::path& base, const fs::path& source, const fs::path& destination) {
  return move_tree(base, source, destination);
}

}  // namespace vellumly::vault
