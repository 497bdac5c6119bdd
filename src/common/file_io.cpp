#include "common/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.hpp"
#include "common/os_error.hpp"

namespace vellumly::common {

namespace {

using common::Fd;

// Opens without blocking (a FIFO would otherwise wait for a peer), then makes reads and writes
// blocking again for regular files.
int open_nonblocking(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw OsError(errno);
  return fd;
}

void make_blocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

}  // namespace

OsError::OsError(int err) : std::runtime_error(common::os_error_text(err)), err_(err) {}

namespace {

template <class Buffer>
std::size_t read_all_into(const std::string& path, Buffer& out) {
  Fd fd(open_nonblocking(path, O_RDONLY));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw OsError(errno);
  if (S_ISDIR(st.st_mode)) throw OsError(EISDIR);
  if (!S_ISREG(st.st_mode)) throw OsError(EINVAL);
  // O_NONBLOCK means nothing for a regular file: no need to clear it (search reads thousands).
  // Files in /proc report size 0 but have content: read until the end either way.
  const std::size_t want = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  if (out.size() < want) out.resize(want);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const std::size_t asked = out.size() - used;
    ssize_t n = ::read(fd.get(), out.data() + used, asked);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    // A regular file with a size reads short only at its end: no call just to see the end.
    if (st.st_size > 0 && static_cast<std::size_t>(n) < asked) break;
  }
  return used;
}

template <class Buffer>
Buffer read_all(const std::string& path) {
  Buffer out;
  out.resize(read_all_into(path, out));
  return out;
}

}  // namespace

std::string read_whole_file(const std::string& path) { return read_all<std::string>(path); }

std::size_t read_whole_file_into(const std::string& path, std::string& buffer) { return read_all_into(path, buffer); }

std::vector<std::uint8_t> read_whole_file_bytes(const std::string& path) {
  return read_all<std::vector<std::uint8_t>>(path);
}

std::optional<std::string> read_whole_file_if_readable(const std::string& path) {
  try {
    return read_whole_file(path);
  } catch (const OsError&) {
    return std::nullopt;
  }
}

void write_whole_file(const std::string& path, std::string_view bytes) {
  Fd fd(open_nonblocking(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  make_blocking(fd.get());
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::uint64_t modified_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

}  // namespace vellumly::common
