// Listing processes from /proc. The listing is written as CSV (a header line, then one line per
// process with its fields in double quotes), the same text the set-up step's parser reads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vellumly::platform {

struct ProcessFilter {
  // Only processes whose executable file is named this (empty: any).
  std::string executable_name;
  // Only processes of this user id.
  std::optional<uid_t> uid;
};

// "ProcessId","ParentProcessId","CommandLine" then one row per process; the command line's
// arguments are joined by single blanks. None when /proc cannot be read.
std::optional<std::string> list_processes_csv(const ProcessFilter& filter);

// The file a process runs (its /proc/PID/exe), if it can be read.
std::optional<std::filesystem::path> process_executable(std::uint32_t pid);

// The process's command line, arguments joined by single blanks.
std::optional<std::string> process_command_line(std::uint32_t pid);

// Quotes one CSV field: enclosed in double quotes, inner quotes doubled.
std::string csv_field(const std::string& text);

}  // namespace vellumly::platform
