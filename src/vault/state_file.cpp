#include "vault/state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/file_ops.hpp"
#include "common/utf8.hpp"

namespace vellumly::state_file {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned long long> temp_counter{0};

[[noreturn]] void fail(int err) { throw common::OsError(err); }

void flush_folder(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Some file systems refuse to flush a folder; the rename has happened either way.
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string state_temp_name(std::string_view target_name, long pid, unsigned long long counter) {
  return "." + std::string(target_name) + "." + std::to_string(pid) + "." + std::to_string(counter) + ".tmp";
}

void write_state_file(const fs::path& target, std::string_view bytes) {
  const fs::path dir = target.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) fail(ec.value());
  }
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == ".." || !common::is_valid_utf8(name)) {
    throw common::OsError(EINVAL, std::string(kNeedsName));
  }
  const fs::path temp = dir / state_temp_name(name, static_cast<long>(::getpid()), temp_counter.fetch_add(1));
  int fd = common::file_ops::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) fail(errno);
  auto discard = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    fail(err);
  };
  if (int err = common::write_all(fd, bytes)) discard(err);
  if (common::file_ops::fsync(fd) != 0) discard(errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) discard(errno);
  if (common::file_ops::rename(temp.c_str(), target.c_str()) != 0) discard(errno);
  flush_folder(dir);
}

}  // namespace vellumly::state_file
