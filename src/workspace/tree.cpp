#include "workspace/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "common/file_io.hpp"
#include "common/atomic_file.hpp"
#include "common/file_ops.hpp"
#include "common/utf8.hpp"
#include "platform/canonical.hpp"
#include "common/fd.hpp"
#include "platform/dirs.hpp"
#include "platform/trash.hpp"
#include "workspace/constants.hpp"
#include "workspace/paths.hpp"

namespace vellumly::workspace {

namespace {

using common::OsError;
using core::CommandError;
using core::Json;
using FolderId = std::pair<dev_t, ino_t>;

using common::Fd;

using DirHandle = std::unique_ptr<DIR, int (*)(DIR*)>;

bool exists_through_links(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Renames without ever replacing what is at `to`. Answers 0 or an error number.
int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  // File systems without the flag: the caller has already checked that `to` is free.
  if (err != EINVAL && err != ENOSYS) return err;
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  return errno;
}

// The names in a folder, in listing order, without "." and "..". Throws OsError.
std::vector<std::string> folder_names(DIR* dir) {
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (!ent) {
      if (errno != 0) throw OsError(errno);
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

// Fills `dst` from `src`: the kernel copies when it can, otherwise a buffer does.
int copy_contents(int src, int dst) {
  bool kernel_copy = true;
  std::vector<char> buf;
  for (;;) {
    if (kernel_copy) {
      ssize_t n = common::file_ops::copy_range(src, dst, 1 << 30);
      if (n > 0) continue;
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
      kernel_copy = false;
      buf.resize(1 << 20);
    }
    ssize_t n = ::read(src, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (int err = common::write_all(dst, std::string_view(buf.data(), static_cast<std::size_t>(n)))) return err;
  }
}

// A copy is made where nothing is yet, and never replaces what is there: not a note (a read-only
// one included), not a link (whose target may lie outside the library), not a name that appears
// while the copy runs. The bytes go to a temporary file that takes the name in one step only if
// it is still free, so a copy that fails part way leaves nothing behind. Throws OsError (EEXIST
// when the name is taken).
void copy_file_contents(const std::string& from, const std::string& to) {
  Fd src(common::file_ops::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (src.get() < 0) throw OsError(errno);
  struct stat src_st;
  if (::fstat(src.get(), &src_st) != 0) throw OsError(errno);
  if (S_ISDIR(src_st.st_mode)) throw OsError(EISDIR);
  if (!S_ISREG(src_st.st_mode)) throw OsError(EINVAL);
  // Answered before any byte is read: the name is taken now (it is checked again at the end).
  struct stat dst_st;
  if (::lstat(to.c_str(), &dst_st) == 0) throw OsError(EEXIST);
  ::fcntl(src.get(), F_SETFL, ::fcntl(src.get(), F_GETFL) & ~O_NONBLOCK);

  common::AtomicWriteOptions options;
  options.mode = src_st.st_mode & 07777;
  options.replace = false;
  try {
    common::write_file_atomic_with(to, [&src](int dst) { return copy_contents(src.get(), dst); }, options);
  } catch (const common::AtomicWriteError& e) {
    throw OsError(e.error_number());
  }
}

// `entered` holds the folders being copied (and the copy's own top folder), so a link that leads
// back into them is passed over instead of copying without end. `target` was just made by the
// copy, and so is every folder below it.
void copy_dir_recursive(const std::string& source, const std::string& target, std::set<FolderId>& entered) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) throw OsError(errno);
  const FolderId id{st.st_dev, st.st_ino};
  DirHandle dir(::opendir(source.c_str()), &::closedir);
  if (!dir) throw OsError(errno);
  const auto names = folder_names(dir.get());
  dir.reset();
  entered.insert(id);
  struct stat made;
  if (::stat(target.c_str(), &made) == 0) entered.insert({made.st_dev, made.st_ino});
  for (const auto& name : names) {
    const std::string from = join_listing_path(source, name);
    const std::string to = join_listing_path(target, name);
    struct stat entry;
    if (::stat(from.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode)) {
      if (entered.count({entry.st_dev, entry.st_ino})) continue;
      if (::mkdir(to.c_str(), 0777) != 0) throw OsError(errno);
      copy_dir_recursive(from, to, entered);
    } else {
      copy_file_contents(from, to);
    }
  }
  entered.erase(id);
}

// The names in the open folder `dir_fd`, read through a second descriptor that is closed again.
std::vector<std::string> names_in(int dir_fd) {
  int dup_fd = ::dup(dir_fd);
  if (dup_fd < 0) throw OsError(errno);
  DirHandle dir(::fdopendir(dup_fd), &::closedir);
  if (!dir) {
    int err = errno;
    ::close(dup_fd);
    throw OsError(err);
  }
  return folder_names(dir.get());
}

FolderId identity(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw OsError(errno);
  return {st.st_dev, st.st_ino};
}

// Removes the contents of the open folder `top`, never following a link. Only the folder being
// emptied is held open (plus one descriptor for a moment), however deep the tree: going back up
// reopens the parent through ".." and checks it is the folder we came from, so a tree deeper than
// the open-file limit is removed like any other.
void remove_contents(Fd top) {
  struct Level {
    FolderId id;
    std::string name;  // in the folder above
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Level> path;
  Fd cur = std::move(top);
  path.push_back({identity(cur.get()), {}, names_in(cur.get())});
  for (;;) {
    Level& level = path.back();
    if (level.next == level.names.size()) {
      if (path.size() == 1) return;
      const std::string name = std::move(level.name);
      path.pop_back();
      Fd parent(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!parent.valid()) throw OsError(errno);
      // Moved away while we were below it: stop rather than delete in a folder we never listed.
      if (identity(parent.get()) != path.back().id) throw OsError(ENOENT);
      cur = std::move(parent);
      if (::unlinkat(cur.get(), name.c_str(), AT_REMOVEDIR) != 0) throw OsError(errno);
      continue;
    }
    const std::string& name = level.names[level.next++];
    struct stat st;
    if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw OsError(errno);
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(cur.get(), name.c_str(), 0) != 0) throw OsError(errno);
      continue;
    }
    Fd sub(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) throw OsError(errno);
    Level below{identity(sub.get()), name, names_in(sub.get())};
    cur = std::move(sub);
    path.push_back(std::move(below));
  }
}

// The path as an absolute one whose folder is canonical and whose own name is kept, so the Trash
// records where a linked folder's item really lived.
std::string absolute_with_canonical_parent(const std::string& path) {
  std::filesystem::path p(path);
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) return path;
  auto name = abs.filename();
  if (name.empty()) return abs.string();
  auto parent = platform::canonical_path(abs.parent_path().string());
  if (!parent) return abs.string();
  return join_listing_path(*parent, name.string());
}

std::string trash_and_delete_failed(const std::string& trash_error, const std::string& delete_error) {
  return "could not move to the Trash (" + trash_error + "); deleting it failed too: " + delete_error;
}

}  // namespace

std::string removable_path(const std::string& path) {
  if (path.empty() || path.front() != '/') throw CommandError(std::string(kInvalidPath));
  // "link/" and "link/." name the link itself here, not the folder it points to.
  std::string out = path;
  for (;;) {
    if (out.size() > 1 && out.back() == '/') {
      out.pop_back();
    } else if (out.size() >= 2 && out.compare(out.size() - 2, 2, "/.") == 0) {
      out.resize(out.size() - 1);
    } else {
      break;
    }
  }
  if (out == "/") throw CommandError(std::string(kProtectedFolder));
  refuse_protected_folder(out);
  return out;
}

void refuse_protected_folder(const std::string& path) {
  struct stat st;
  // A link is removed or renamed itself, which never touches what it names.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  const auto canonical = platform::canonical_path(path);
  if (!canonical) return;
  if (*canonical == "/") throw CommandError(std::string(kProtectedFolder));
  // The home folder and the program's own data folder, and every folder that holds one of them:
  // removing or moving such a folder takes the user's whole home, or the running program's
  // databases, with it.
  std::vector<std::optional<std::filesystem::path>> kept = {platform::home_dir(), platform::app_data_dir()};
  for (const auto& folder : kept) {
    if (!folder) continue;
    const auto canonical_folder = platform::canonical_path(folder->string());
    if (canonical_folder && is_inside(*canonical_folder, *canonical)) throw CommandError(std::string(kProtectedFolder));
  }
}

void remove_path(const std::string& path, bool recursive) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // Files, links (to files or folders, broken or not) and anything unreadable.
    if (::unlink(path.c_str()) != 0) throw OsError(errno);
    return;
  }
  if (recursive) {
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) throw OsError(errno);
    remove_contents(std::move(dir));
  }
  if (::rmdir(path.c_str()) != 0) throw OsError(errno);
}

std::string canonical_destination(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  std::vector<std::string> tail;
  std::filesystem::path current = abs;
  for (;;) {
    if (auto canonical = platform::canonical_path(current.string())) {
      std::string out = *canonical;
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out = join_listing_path(out, *it);
      return out;
    }
    auto parent = current.parent_path();
    if (parent == current || parent.empty()) return abs.lexically_normal().string();
    if (!current.filename().empty() && current.filename() != ".") tail.push_back(current.filename().string());
    current = parent;
  }
}

void copy_any(const std::string& from, const std::string& to) {
  struct stat st;
  if (::stat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    const auto source = platform::canonical_path(from);
    if (source && is_inside(canonical_destination(to), *source)) throw CommandError(std::string(kCopyIntoItself));
    const auto parent = std::filesystem::path(to).parent_path();
    std::error_code ec;
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) throw OsError(ec.value());
    // Made here, so an existing folder (or a name that appears meanwhile) is never merged into.
    if (::mkdir(to.c_str(), 0777) != 0) throw OsError(errno);
    std::set<FolderId> entered;
    try {
      copy_dir_recursive(from, to, entered);
    } catch (...) {
      // A copy that stops part way leaves nothing behind.
      try {
        remove_path(to, true);
      } catch (const OsError&) {
      }
      throw;
    }
    return;
  }
  copy_file_contents(from, to);
}

core::Reply create_file(core::Call& call) {
  auto path = call.arg<std::string>("path");
  validate_path(path);
  if (exists_through_links(path)) throw CommandError(std::string(kAlreadyExists));
  // Exclusive: a file that appeared since the check above is never truncated.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) throw CommandError(std::string(kAlreadyExists));
    throw CommandError(std::string(OsError(errno).what()));
  }
  ::close(fd);
  return Json(nullptr);
}

core::Reply create_dir(core::Call& call) {
  auto path = call.arg<std::string>("path");
  validate_path(path);
  if (exists_through_links(path)) throw CommandError(std::string(kAlreadyExists));
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw CommandError(std::string(OsError(ec.value()).what()));
  return Json(nullptr);
}

core::Reply rename_path(core::Call& call) {
  auto from = call.arg<std::string>("from");
  auto to = call.arg<std::string>("to");
  validate_path(from);
  validate_path(to);
  refuse_protected_folder(from);
  if (exists_through_links(to)) throw CommandError(std::string(kAlreadyExists));
  if (int err = rename_no_replace(from, to)) {
    if (err == EEXIST) throw CommandError(std::string(kAlreadyExists));
    throw CommandError(std::string(OsError(err).what()));
  }
  return Json(nullptr);
}

core::Reply copy_path(core::Call& call) {
  auto from = call.arg<std::string>("from");
  auto to = call.arg<std::string>("to");
  validate_path(from);
  validate_path(to);
  try {
    copy_any(from, to);
  } catch (const OsError& e) {
    if (e.error_number() == EEXIST) throw CommandError(std::string(kAlreadyExists));
    throw CommandError(std::string(e.what()));
  }
  return Json(nullptr);
}

core::Reply delete_path(core::Call& call) {
  auto path = call.arg<std::string>("path");
  auto recursive = call.arg<bool>("recursive");
  validate_path(path);
  path = removable_path(path);
  try {
    remove_path(path, recursive);
  } catch (const OsError& e) {
    throw CommandError(std::string(e.what()));
  }
  return Json(nullptr);
}

core::Reply trash_path(core::Call& call) {
  auto path = call.arg<std::string>("path");
  auto recursive = call.arg<bool>("recursive");
  validate_path(path);
  path = removable_path(path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw CommandError(std::string(kNoLongerExists));
  if (S_ISLNK(st.st_mode)) {
    // A link goes away by itself; what it points to stays where it is.
    if (::unlink(path.c_str()) != 0 && ::rmdir(path.c_str()) != 0)
      throw CommandError(std::string(OsError(errno).what()));
    return Json(false);
  }
  auto trash_error = platform::move_to_trash(absolute_with_canonical_parent(path));
  if (!trash_error) return Json(true);
  try {
    remove_path(path, recursive);
  } catch (const OsError& e) {
    throw CommandError(trash_and_delete_failed(common::utf8_lossy(*trash_error), e.what()));
  }
  return Json(false);
}

core::Reply migrate_periodic_case(core::Call& call) {
  auto root = call.arg<std::string>("root");
  if (has_nul(root)) return Json(nullptr);
  DirHandle dir(::opendir(root.c_str()), &::closedir);
  if (!dir) return Json(nullptr);
  std::set<std::string> folders;
  for (;;) {
    const dirent* ent = ::readdir(dir.get());
    if (!ent) break;
    std::string_view name = ent->d_name;
    if (!common::is_valid_utf8(name)) continue;
    bool is_folder = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      is_folder = ::lstat(join_listing_path(root, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_folder) folders.emplace(name);
  }
  dir.reset();
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPeriodic = {{
      {"daily", "Daily"},
      {"weekly", "Weekly"},
      {"monthly", "Monthly"},
  }};
  // Through a hidden temporary name, so the rename also works where letter case is ignored.
  for (auto [lower, capitalised] : kPeriodic) {
    if (!folders.count(std::string(lower)) || folders.count(std::string(capitalised))) continue;
    const std::string from = join_listing_path(root, lower);
    std::string temp_name(".");
    temp_name.append(lower).append("-case-migrate");
    const std::string temp = join_listing_path(root, temp_name);
    const std::string to = join_listing_path(root, capitalised);
    if (rename_no_replace(from, temp) != 0) continue;
    if (rename_no_replace(temp, to) != 0) rename_no_replace(temp, from);
  }
  return Json(nullptr);
}

}  // namespace vellumly::workspace
