#include "common/file_ops.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace vellumly::common {

namespace {

struct Fault {
  FileOp op;
  int remaining;  // calls of `op` until the failing one; 0 once it has failed
  int err;
};

// Read on every call; the lock is taken only while a fault is armed.
std::atomic<bool> g_armed{false};
std::mutex g_mutex;
Fault g_fault{};

// True when this call of `op` is the one to fail (errno is then set).
bool injected(FileOp op) {
  if (!g_armed.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(g_mutex);
  if (g_fault.op != op || g_fault.remaining == 0) return false;
  if (--g_fault.remaining != 0) return false;
  errno = g_fault.err;
  return true;
}

}  // namespace

namespace file_ops {

int open(const char* path, int flags, mode_t mode) {
  if (injected(FileOp::Open)) return -1;
  return ::open(path, flags, mode);
}

ssize_t write(int fd, const void* data, std::size_t size) {
  if (injected(FileOp::Write)) return -1;
  return ::write(fd, data, size);
}

ssize_t copy_range(int from_fd, int to_fd, std::size_t size) {
  if (injected(FileOp::Write)) return -1;
  return ::copy_file_range(from_fd, nullptr, to_fd, nullptr, size, 0);
}

int unlink(const char* path) {
  if (injected(FileOp::Unlink)) return -1;
  return ::unlink(path);
}

int fsync(int fd) {
  if (injected(FileOp::Fsync)) return -1;
  return ::fsync(fd);
}

int fdatasync(int fd) {
  if (injected(FileOp::Fsync)) return -1;
  return ::fdatasync(fd);
}

int rename(const char* from, const char* to) {
  if (injected(FileOp::Rename)) return -1;
  return std::rename(from, to);
}

int rename_no_replace(const char* from, const char* to) {
  if (injected(FileOp::Rename)) return -1;
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a hard link is made only where no name is, just the same.
  if (::link(from, to) != 0) return -1;
  ::unlink(from);
  return 0;
}

}  // namespace file_ops

namespace file_faults {

void fail_at(FileOp op, int nth, int err) {
  std::lock_guard lock(g_mutex);
  g_fault = {op, nth, err};
  g_armed.store(nth > 0, std::memory_order_release);
}

void clear() {
  std::lock_guard lock(g_mutex);
  g_fault = {};
  g_armed.store(false, std::memory_order_release);
}

}  // namespace file_faults

}  // namespace vellumly::common
