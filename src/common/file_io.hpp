// Whole-file reads and writes, failing with the system's error number: the one way the program
// reads a file whole.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vellumly::common {

// A failed file operation; what() is the system's text with " (os error N)".
class OsError : public std::runtime_error {
 public:
  explicit OsError(int err);
  int error_number() const { return err_; }

 private:
  int err_;
};

// Reads a whole regular file. A folder fails with EISDIR; a pipe, socket or device with EINVAL
// rather than blocking the command thread or reading without end.
std::string read_whole_file(const std::string& path);
std::vector<std::uint8_t> read_whole_file_bytes(const std::string& path);
// The same into `buffer`, whose storage is kept for the next file (a search reads thousands);
// answers how many bytes of it the file filled.
std::size_t read_whole_file_into(const std::string& path, std::string& buffer);
// The same, with none for a file that cannot be read, for readers to whom a missing file and an
// unreadable one mean the same (logs, /proc entries).
std::optional<std::string> read_whole_file_if_readable(const std::string& path);

// Creates or truncates `path` and writes the bytes (parents are not created). A pipe without a
// reader fails instead of blocking.
void write_whole_file(const std::string& path, std::string_view bytes);

// Whole milliseconds since 1970 of a status's last-write time; 0 for earlier times.
std::uint64_t modified_ms(const struct stat& st);

}  // namespace vellumly::common
