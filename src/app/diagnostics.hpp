// The plain-text diagnostics report the front end shows in its report dialog, and the commands
// that collect it and send it with the user's message to the feedback service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.hpp"

namespace vellumly::core {
class App;
}  // namespace vellumly::core

namespace vellumly::app {

inline constexpr std::size_t kLogTailLines = 100;
inline constexpr std::size_t kLogTailBytes = 8192;
inline constexpr const char* kNotStarted = "not started this session";
inline constexpr const char* kRedacted = "[redacted]";

// The facts a report is made of.
struct DiagnosticsFacts {
  std::string app_version;
  std::string os;  // "linux x86_64"
  std::string engine_release;
  std::string acceleration;
  std::string acceleration_verdict;
  std::uint64_t ram_bytes = 0;
  std::uint64_t index_notes = 0;
  std::uint64_t index_chunks = 0;
  std::string chat_log;
  std::string chat_prev_log;
  std::string embed_log;
};

std::string format_diagnostics_report(const DiagnosticsFacts& facts);

// The last 100 lines of a log (at most 8192 bytes, starting at a whole character); empty when
// the file is missing, unreadable or not UTF-8.
std::string tail_log_text(std::string_view text);
std::string tail_log_file(const std::filesystem::path& path);

// Hides the engine servers' per-launch keys: the value after "--api-key", after "Bearer " and
// every key registered with register_engine_key.
std::string redact_engine_keys(std::string text);
// An engine server's key, to be hidden from every report for the rest of the run.
void register_engine_key(const std::string& key);

// "linux x86_64"
std::string platform_text();

std::string build_diagnostics_report(core::App& app);

core::Reply collect_diagnostics(core::Call& call);

}  // namespace vellumly::app
