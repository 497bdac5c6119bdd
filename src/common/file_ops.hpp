// The system calls that replace, copy and remove files, behind one seam: tests make the Nth open, write,
// fsync or rename fail to show that no failure leaves a note half-written. Outside tests each
// call is the plain system call.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vellumly::common {

enum class FileOp { Open, Write, Fsync, Rename, Unlink };

namespace file_ops {
// Each returns what the system call returns and sets errno the same way.
int open(const char* path, int flags, mode_t mode = 0);
ssize_t write(int fd, const void* data, std::size_t size);
// copy_file_range(2) from the current offsets; counted as a write.
ssize_t copy_range(int from_fd, int to_fd, std::size_t size);
int fsync(int fd);
// The data and what reading it back needs (the size), without other metadata; counted as an fsync.
int fdatasync(int fd);
int rename(const char* from, const char* to);
// A rename that fails with EEXIST when `to` names anything (a link included) instead of replacing
// it; counted as a rename.
int rename_no_replace(const char* from, const char* to);
// unlink(2)
int unlink(const char* path);
}  // namespace file_ops

namespace file_faults {
// From now on, the `nth` call (counted from 1) of `op` fails with `err`; the calls before and
// after it run. Arming again replaces the earlier fault; clear() ends it.
void fail_at(FileOp op, int nth, int err);
void clear();

// Arms a fault for its lifetime.
class Scoped {
 public:
  Scoped(FileOp op, int nth, int err) { fail_at(op, nth, err); }
  ~Scoped() { clear(); }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
};
}  // namespace file_faults

}  // namespace vellumly::common
