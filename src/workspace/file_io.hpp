// Whole-file reads and writes for the file commands, failing with the system's error number.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vellumly::workspace {

// A failed file operation; what() is the system's text with " (os error N)".
class OsError : public std::runtime_error {
 public:
  explicit OsError(int err);
  // A refusal of our own, filed under the nearest system error number.
  OsError(int err, const std::string& text);
  int error_number() const { return err_; }

 private:
  int err_;
};

// "This file is too large to open: N bytes, more than the limit of L bytes."
std::string too_large_text(std::uint64_t size, std::uint64_t limit);

// Reads a whole regular file of at most kReadWholeLimit bytes (larger ones fail with EFBIG and
// too_large_text before anything is allocated). A folder fails with EISDIR; a pipe, socket or device with EINVAL
// rather than blocking the command thread or reading without end.
std::string read_whole_file(const std::string& path);
std::vector<std::uint8_t> read_whole_file_bytes(const std::string& path);

// Creates or truncates `path` and writes the bytes (parents are not created). A pipe without a
// reader fails instead of blocking.
void write_whole_file(const std::string& path, std::string_view bytes);

// Whole milliseconds since 1970 of a status's last-write time; 0 for earlier times.
std::uint64_t modified_ms(const struct stat& st);

}  // namespace vellumly::workspace
