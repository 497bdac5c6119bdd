/*
 * Creates the program's own folders and takes group and other access away from folders and files
 * that already exist. Narrowing is done as far as possible and reports nothing; creating reports
 * its error.
 */
#include "platform/private_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/private_dirs.hpp"

namespace vellumly::platform {

namespace fs = std::filesystem;

namespace {

// Only what we own and reached without a link: never a folder or file someone linked in.
void narrow(const fs::path& path, bool folder, mode_t mode) {
  // lstat looks at the link itself, so a link fails the type test below and its target keeps its
  // mode.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return;
  // Narrowed only: bits the owner removed stay removed.
  if ((st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & mode & 07777);
}

}  // namespace

std::error_code make_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return ec;
  if (::mkdir(dir.c_str(), kPrivateFolderMode) != 0) {
    if (errno != EEXIST) return {errno, std::generic_category()};
    // stat follows links, so a link to a folder is accepted as an existing folder, though narrow()
    // then leaves it alone.
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return {errno, std::generic_category()};
    if (!S_ISDIR(st.st_mode)) return {ENOTDIR, std::generic_category()};
  }
  // An existing folder with mode 0750 becomes 0700, and one with 0550 becomes 0500.
  narrow(dir, true, kPrivateFolderMode);
  return {};
}

std::error_code create_private_dirs(const fs::path& dir) { return common::create_private_dirs(dir); }

void narrow_private_file(const fs::path& file) { narrow(file, false, kPrivateFileMode); }

void narrow_database_files(const fs::path& database) {
  narrow_private_file(database);
  // The suffix goes after the full name: "a.db" gives "a.db-wal". Journals that do not exist are
  // skipped by narrow().
  for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    narrow_private_file(fs::path(database.string() + std::string(suffix)));
  }
}

}  // namespace vellumly::platform
