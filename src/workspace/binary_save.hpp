// Saving a large binary file (an exported PDF) in slices: every call stays well under the door's
// message limit, the bytes gather in a private temporary file beside the target, and only a
// finished save replaces the target, in one rename. A save that is given up, or left open by a
// page that went away, removes its temporary file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/command.hpp"

namespace vellumly::workspace {

// One slice may carry at most this many bytes (the page sends far less, see the export).
inline constexpr std::size_t kMaxBinarySlice = 16u << 20;
// A whole save may not grow past this.
inline constexpr std::uint64_t kMaxBinarySaveBytes = 4ull << 30;
// At most this many saves are open at once; a page that opens more is refused.
inline constexpr std::size_t kMaxOpenBinarySaves = 8;
// A save that has not been touched for this long is given up (its page is gone or stuck).
inline constexpr std::chrono::seconds kBinarySaveIdle{600};
// The temporary file's name starts so (hidden, and known to the other atomic writers' tests).
inline constexpr std::string_view kBinarySaveTempPrefix = ".tmp";

inline constexpr std::string_view kUnknownBinarySave = "That save is no longer open. Try saving again.";
inline constexpr std::string_view kTooManyBinarySaves = "Too many saves are in progress. Try again in a moment.";
inline constexpr std::string_view kBinarySliceTooLarge = "That piece of the file is too large to save at once.";
inline constexpr std::string_view kBinarySaveTooLarge = "That file is too large to save.";

// The open saves of one program. Thread-safe; the temporary files of saves still open when it is
// destroyed are removed.
class BinarySaves {
 public:
  using Clock = std::chrono::steady_clock;

  // Tests shrink the slice limit.
  explicit BinarySaves(std::size_t max_slice = kMaxBinarySlice);
  ~BinarySaves();
  BinarySaves(const BinarySaves&) = delete;
  BinarySaves& operator=(const BinarySaves&) = delete;

  // Each throws CommandError with the save's texts.
  std::string begin(const std::string& path, Clock::time_point now = Clock::now());
  void append(const std::string& id, std::string_view bytes, Clock::time_point now = Clock::now());
  // A slice as standard base64; a slice that is too large or not base64 gives the save up.
  void append_base64(const std::string& id, std::string_view b64);
  void finish(const std::string& id);
  // Removes the temporary file; an unknown id is not an error (the save may have expired).
  void abort(const std::string& id);

  std::size_t open_count() const;

 private:
  struct Save;
  std::unique_ptr<Save> take(const std::string& id);
  void put_back(const std::string& id, std::unique_ptr<Save> save);
  void expire(Clock::time_point now);

  std::size_t max_slice_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Save>> saves_;
  std::uint64_t next_id_ = 1;
};

core::Reply save_file_slices_begin(core::Call& call);
core::Reply save_file_slices_append(core::Call& call);
core::Reply save_file_slices_finish(core::Call& call);
core::Reply save_file_slices_abort(core::Call& call);

}  // namespace vellumly::workspace
