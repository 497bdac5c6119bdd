/*
 * Writes a file beside its target under a random name and renames it into place once its bytes are
 * on disk. write_file_atomic_with does the work and write_file_atomic only supplies a fill made of
 * write_all. The order is fixed: settle the target, create the temporary file, set its mode, fill,
 * fsync, close, rename, flush the folder. TempFile owns the descriptor and the name throughout, so
 * an exception at an earlier step cleans up both. remove_stale_temp collects what a killed process
 * could not clean up.
 */
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/file_ops.hpp"
#include "common/os_error.hpp"

namespace vellumly::common {

namespace {

// The temporary file of one write: closed and removed unless it became the target.
class TempFile {
 public:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor, reporting the error close may carry (a deferred write failure).
  int close() {
    // The descriptor is forgotten even when close fails, because Linux has released it by then; a
    // second close in the destructor could hit a descriptor opened elsewhere since.
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }
  void committed() { committed_ = true; }

 private:
  std::string path_;
  int fd_;
  bool committed_ = false;
};

}  // namespace

// Only an existing link is resolved. A missing target or an ordinary file comes back unchanged,
// with any links in its parent folders left in the path.
std::filesystem::path atomic_final_target(const std::filesystem::path& target) {
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
  char resolved[PATH_MAX];
  if (!::realpath(target.c_str(), resolved)) return target;  // a broken link is replaced
  return resolved;
}

void flush_folder(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Some file systems refuse fsync on folders; the rename itself has already happened.
  ::fsync(fd);
  ::close(fd);
}

// A write may take fewer bytes than asked, so the loop goes on from where it stopped; a signal
// that interrupts it is not an error.
int write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = file_ops::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

AtomicWriteError::AtomicWriteError(AtomicStage stage, int err)
    : std::runtime_error(os_error_text(err)), stage_(stage), err_(err) {}

std::string atomic_temp_name(std::string_view prefix) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr unsigned kAlphabetSize = 62;
  std::string name(prefix);
  // Rejected bytes can leave the name short after one batch of 16, so batches are drawn until it
  // is full.
  while (name.size() < prefix.size() + kAtomicTempRandomChars) {
    unsigned char buf[16];
    ssize_t n = ::getrandom(buf, sizeof buf, 0);
    if (n <= 0) continue;
    for (ssize_t i = 0; i < n && name.size() < prefix.size() + kAtomicTempRandomChars; ++i) {
      // 248 = 4 * 62: dropping larger bytes keeps every character equally likely.
      if (buf[i] < 248) name.push_back(kAlphabet[buf[i] % kAlphabetSize]);
    }
  }
  return name;
}

bool is_atomic_temp_name(std::string_view name) {
  if (name.size() != kAtomicTempPrefix.size() + kAtomicTempRandomChars || name.substr(0, kAtomicTempPrefix.size()) != kAtomicTempPrefix) {
    return false;
  }
  for (char c : name.substr(kAtomicTempPrefix.size())) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool remove_stale_temp(int dir_fd, std::string_view name) {
  if (!is_atomic_temp_name(name)) return false;
  const std::string n(name);
  struct stat st;
  // The link itself is examined, not what it names, so a link with a matching name is never taken
  // for a regular file.
  if (::fstatat(dir_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  // A modification time in the future gives a negative age, which counts as fresh and keeps the
  // file.
  const auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  if (std::chrono::system_clock::now() - changed < kStaleTempAge) return false;
  return ::unlinkat(dir_fd, n.c_str(), 0) == 0;
}

void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       const AtomicWriteOptions& options) {
  write_file_atomic_with(target, [bytes](int fd) { return write_all(fd, bytes); }, options);
}

void write_file_atomic_with(const std::filesystem::path& requested, const AtomicFill& fill,
                            const AtomicWriteOptions& options) {
  // Resolved before the folder is taken from it, so the temporary file lands beside the real file
  // and the rename stays within one folder.
  const std::filesystem::path target =
      options.replace && options.follow_link ? atomic_final_target(requested) : requested;
  const std::filesystem::path dir = target.parent_path();

  // Filled in only when replacing. Without follow_link a link at the target is not a regular file,
  // so its mode is not carried over.
  struct stat existing;
  const bool has_existing =
      options.replace && (options.follow_link ? ::stat : ::lstat)(target.c_str(), &existing) == 0 &&
      S_ISREG(existing.st_mode);
  // A new ordinary file is created like any other (0666 less the umask); anything that must end
  // with other bits starts private and is widened once it is ours.
  const bool fix_mode = options.secret || has_existing || options.mode;
  const mode_t create_mode = fix_mode ? 0600 : 0666;

  int fd = -1;
  std::string temp_path;
  for (int attempt = 0; attempt < kAtomicTempNameAttempts; ++attempt) {
    temp_path = (dir / atomic_temp_name(options.temp_prefix)).string();
    fd = file_ops::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    // Only a taken name is worth another try; other errors would come back with any name.
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) throw AtomicWriteError(AtomicStage::Prepare, errno);
  TempFile temp(temp_path, fd);

  if (fix_mode && !options.secret) {
    // `existing` is read only when has_existing is true: with no secret and no given mode, nothing
    // else sets fix_mode. The mask drops the file type, so 0100640 becomes 0640. fchmod ignores
    // the umask, so these exact bits are set.
    const mode_t mode = options.mode ? *options.mode : existing.st_mode & 07777;
    if (::fchmod(temp.fd(), mode) != 0) throw AtomicWriteError(AtomicStage::Prepare, errno);
  }
  if (int err = fill(temp.fd())) throw AtomicWriteError(AtomicStage::Write, err);
  if (file_ops::fsync(temp.fd()) != 0) throw AtomicWriteError(AtomicStage::Write, errno);
  // Closed before the rename, so a late write error surfaces while the target is still untouched.
  if (int err = temp.close()) throw AtomicWriteError(AtomicStage::Write, err);

  const int renamed = options.replace ? file_ops::rename(temp.path().c_str(), target.c_str())
                                     : file_ops::rename_no_replace(temp.path().c_str(), target.c_str());
  if (renamed != 0) throw AtomicWriteError(AtomicStage::Finish, errno);
  // From here the temporary name is no longer ours, and the destructor must not unlink it.
  temp.committed();
  if (options.flush_folder) flush_folder(dir);
}

}  // namespace vellumly::common
