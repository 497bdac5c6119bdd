// What the command line tells a user: the usage text, the exit codes, and which named file a
// start opens (with a line on standard error for each one it cannot).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vellumly::app {

// Exit codes. 1 is any other failure (the door could not listen, a restart failed); 101 is the
// application context's (run.hpp).
inline constexpr int kExitUsage = 2;          // an unknown or malformed option
inline constexpr int kExitNotAnswering = 3;   // another instance runs but did not take this start
inline constexpr int kExitFileNotOpened = 4;  // the running window came forward; no named file could be opened

// Printed for --help and, on standard error, after an unknown option.
std::string usage_text(const std::string& program);

// Which file of the arguments a start opens: the first one that names an existing regular file,
// made absolute against `cwd` (the folder the start was made in). `problems` holds one line for
// each file argument before it (or of all, when none passes) that could not be opened.
struct FileChoice {
  std::optional<std::string> path;
  std::vector<std::string> problems;
  bool named_any = false;  // at least one file argument was given
};
FileChoice choose_file(const std::vector<std::string>& files, const std::filesystem::path& cwd);

}  // namespace vellumly::app
