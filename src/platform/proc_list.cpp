/*
 * Walks the numbered folders of /proc and writes one CSV row for each process that passes the
 * filter. Processes can end during the walk, so a failed read of one process skips it or leaves a
 * field empty, and only failing to open /proc gives no listing.
 */
#include "platform/proc_list.hpp"

#include <sys/stat.h>

#include <sstream>

#include "common/file_io.hpp"

namespace vellumly::platform {

namespace fs = std::filesystem;

namespace {

// The parent id from /proc/PID/stat; the command name in parentheses may hold blanks and
// parentheses of its own, so fields are counted from the last ")".
std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  auto stat = common::read_whole_file_if_readable(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "12 (a) b) S 7 ..." the rest starts at " S 7", which gives state "S" and parent 7.
  std::istringstream rest(stat->substr(close + 1));
  std::string state;
  unsigned long ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return static_cast<std::uint32_t>(ppid);
}

}  // namespace

std::string csv_field(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // The text a"b becomes "a""b"; commas and line breaks need no escape inside the quotes.
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::optional<fs::path> process_executable(std::uint32_t pid) {
  std::error_code ec;
  auto target = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  if (ec) return std::nullopt;
  return target;
}

std::optional<std::string> process_command_line(std::uint32_t pid) {
  auto raw = common::read_whole_file_if_readable(fs::path("/proc") / std::to_string(pid) / "cmdline");
  if (!raw) return std::nullopt;
  while (!raw->empty() && raw->back() == '\0') raw->pop_back();
  // The kernel ends each argument with a zero byte. The final ones are removed first so that
  // "ls\0-l\0" becomes "ls -l" without a trailing blank.
  for (char& c : *raw) {
    if (c == '\0') c = ' ';
  }
  return raw;
}

std::optional<std::string> list_processes_csv(const ProcessFilter& filter) {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return std::nullopt;
  std::string csv = "\"ProcessId\",\"ParentProcessId\",\"CommandLine\"\n";
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // Other entries of /proc, such as "self" or "meminfo", are not process ids.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::uint32_t pid = 0;
    try {
      pid = static_cast<std::uint32_t>(std::stoul(name));
    } catch (...) {
      continue;
    }
    if (filter.uid) {
      // The owner of a process's folder normally is its effective user.
      struct stat st {};
      if (stat(entry.path().c_str(), &st) != 0 || st.st_uid != *filter.uid) continue;
    }
    if (!filter.executable_name.empty()) {
      auto exe = process_executable(pid);
      // With a name filter, a process whose executable cannot be read is left out, since it cannot
      // be shown to match.
      if (!exe || exe->filename() != filter.executable_name) continue;
    }
    auto ppid = parent_of(pid);
    if (!ppid) continue;  // ended while we looked
    // Kernel threads have an empty command line; they and unreadable ones still get a row, with ""
    // as the last field.
    auto cmdline = process_command_line(pid).value_or("");
    csv += csv_field(std::to_string(pid)) + "," + csv_field(std::to_string(*ppid)) + "," + csv_field(cmdline) + "\n";
  }
  return csv;
}

}  // namespace vellumly::platform
