// Ending engine servers left behind by an earlier run of this program (a crash or a kill that
// gave it no chance to stop them).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vellumly::app {

inline constexpr std::string_view kEngineExecutable = "llama-server";

struct ProcessRecord {
  std::uint32_t process_id = 0;
  std::uint32_t parent_process_id = 0;
  std::string command_line;
  bool operator==(const ProcessRecord&) const = default;
};

// Rows of a process listing in CSV: an optional "#TYPE" line, a header, then quoted fields.
// Rows whose first two fields are not unsigned 32-bit numbers are skipped.
std::vector<ProcessRecord> parse_process_csv(std::string_view text);

// The engine servers (rows of llama-server processes of this user) that are stale: their command
// line names a file in the models folder (`models_dir` followed by "/", exact case), and their
// parent is not a running instance of this program (`instances`). On Linux an orphan is adopted
// by another process, so "the parent is gone" can only be told this way.
std::vector<std::uint32_t> stale_engine_pids(const std::vector<ProcessRecord>& candidates, const std::string& models_dir,
                                             const std::set<std::uint32_t>& instances);

// Lists this user's llama-server processes and every running instance of `program` (normally
// this executable), and kills the process tree of each stale one. Nothing is killed when a
// listing fails. Returns the ids it killed.
std::vector<std::uint32_t> clean_stale_engines(const std::filesystem::path& models_dir,
                                               const std::filesystem::path& program);

}  // namespace vellumly::app
