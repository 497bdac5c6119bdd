// Replacing a file in one step, so that a crash or a full disk never leaves it half-written:
// the bytes go to a new temporary file in the target's folder, which is flushed to disk, renamed
// over the target, and then the folder itself is flushed so the rename survives a power cut.
//
// The target keeps its permission bits (a note the user made private stays private); a new file
// gets the usual 0666 less the umask, and a secret file is always 0600. A target that is a
// symbolic link stays a link: the file it names receives the bytes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vellumly::common {

inline constexpr std::string_view kAtomicTempPrefix = ".tmp";
inline constexpr std::size_t kAtomicTempRandomChars = 6;
// How many taken temporary names are skipped before giving up.
inline constexpr int kAtomicTempNameAttempts = 64;

// Where an atomic write failed: before any byte was written (the temporary file could not be
// made), while writing or flushing it, or at the final rename. The target is unchanged in all
// three cases and the temporary file is gone.
enum class AtomicStage { Prepare, Write, Finish };

class AtomicWriteError : public std::runtime_error {
 public:
  AtomicWriteError(AtomicStage stage, int err);
  AtomicStage stage() const { return stage_; }
  int error_number() const { return err_; }

 private:
  AtomicStage stage_;
  int err_;
};

struct AtomicWriteOptions {
  // Created with mode 0600 whatever the target had.
  bool secret = false;
  // The temporary file's name is this prefix and kAtomicTempRandomChars letters and digits. A
  // leading "." keeps it out of folder listings.
  std::string_view temp_prefix = kAtomicTempPrefix;
  // The permission bits the file ends with, whatever the target had (a copy keeps its source's).
  std::optional<mode_t> mode = std::nullopt;
  // False: the file is only made where no name is yet (a copy); anything there, a link included,
  // fails the write at the Finish stage with EEXIST and stays as it was.
  bool replace = true;
  // False: a link at the target is itself replaced, never written through (files placed for
  // someone else, who may have put the link there).
  bool follow_link = true;
  // False: the caller flushes the target's folder itself, once for many writes into it; until it
  // does, a power cut may undo the rename (never tear the file).
  bool flush_folder = true;
};

// Throws AtomicWriteError. The target's folder must exist.
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       const AtomicWriteOptions& options = {});

// The same with the content written by `fill` to the temporary file's descriptor; fill returns 0
// or the error number that fails the write.
using AtomicFill = std::function<int(int fd)>;
void write_file_atomic_with(const std::filesystem::path& target, const AtomicFill& fill,
                            const AtomicWriteOptions& options = {});

// Writes all of `bytes` to fd through the file seam; 0 or the error number.
int write_all(int fd, std::string_view bytes);

// Flushes a folder's entries (a rename or a new file in it) to disk; a folder that cannot be
// opened or flushed is passed over.
void flush_folder(const std::filesystem::path& dir);

// The file a write to `target` replaces: a symbolic link is followed to what it names, so the
// link survives; a broken link is itself replaced.
std::filesystem::path atomic_final_target(const std::filesystem::path& target);

// A fresh temporary name: prefix + random characters from A-Z, a-z, 0-9.
std::string atomic_temp_name(std::string_view prefix);

// Whether `name` has exactly the form of a temporary file of write_file_atomic's default prefix.
bool is_atomic_temp_name(std::string_view name);

// A temporary file of an interrupted write is this old before a walk removes it: a write still
// running is never that slow.
inline constexpr std::chrono::seconds kStaleTempAge{3600};

// Removes `name` in the open folder `dir_fd` when it is such a leftover: our form, a regular file
// of ours, last changed more than kStaleTempAge ago. True when it was removed.
bool remove_stale_temp(int dir_fd, std::string_view name);

}  // namespace vellumly::common
