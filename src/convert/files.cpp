/*
 * Moves a file by renaming it and falls back to copying when the rename fails; both ways refuse a
 * target that already exists.
 */
#include "convert/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>


namespace vellumly::convert {

namespace fs = std::filesystem;

int copy_fd_to_new_file(int fd, const fs::path& target) {
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) return errno;
  char buf[65536];
  int err = 0;
  // The caller may have read from the descriptor already, so the copy starts from the beginning.
  if (lseek(fd, 0, SEEK_SET) < 0) err = errno;
  while (err == 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n && err == 0;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = errno;
      else done += w;
    }
  }
  // A close can report a write error that came late, so it also counts as a failed copy.
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) ::unlink(target.c_str());
  return err;
}

namespace {

int copy_then_remove(const fs::path& source, const fs::path& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return errno;
  const int err = copy_fd_to_new_file(in, target);
  ::close(in);
  if (err == 0) ::unlink(source.c_str());
  return err;
}

}  // namespace

int move_file(const fs::path& source, const fs::path& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  // Other errors, such as EXDEV between file systems, lead to the copy, where O_EXCL still refuses
  // a target created in the meantime.
  return copy_then_remove(source, target);
}

void remove_tree(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace vellumly::convert
