/*
 * Finds engine servers that no running instance of this program owns and kills them.
 * clean_stale_engines drives the work: a CSV process listing becomes records, stale_engine_pids
 * picks those that use the models folder under a foreign parent, and each pick is checked again on
 * the live process before its tree is killed. If a listing or the program's own path cannot be
 * had, nothing is killed.
 */
#include "app/stale_engines.hpp"

#include <unistd.h>

#include <charconv>

#include "platform/proc_list.hpp"
#include "platform/process_group.hpp"

namespace vellumly::app {

namespace {

// Commas inside quotes belong to the field, and a doubled quote there stands for one quote: "a
// ""b"", c",7 gives a "b", c and then 7. An empty line still gives one empty field.
std::vector<std::string> split_fields(std::string_view line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"' && quoted && i + 1 < line.size() && line[i + 1] == '"') {
      fields.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// The digit check turns away a minus sign or a second plus; from_chars then turns away values too
// big for 32 bits, such as 4294967296.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

// The header needs no case of its own: column names are not numbers, so parse_u32 rejects them.
// Lines are cut before quotes are looked at, so a record must fit on one line.
std::vector<ProcessRecord> parse_process_csv(std::string_view text) {
  std::vector<ProcessRecord> rows;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (line.starts_with("#TYPE") || blank(line)) continue;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto fields = split_fields(line);
    if (fields.size() < 2) continue;
    auto pid = parse_u32(fields[0]);
    auto ppid = parse_u32(fields[1]);
    if (!pid || !ppid) continue;
    rows.push_back({*pid, *ppid, fields.size() > 2 ? fields[2] : std::string()});
  }
  return rows;
}

std::vector<std::uint32_t> stale_engine_pids(const std::vector<ProcessRecord>& candidates, const std::string& models_dir,
                                             const std::set<std::uint32_t>& instances) {
  // "models/" and not "models": a sibling folder such as "models-old" belongs to something else.
  const std::string marker = models_dir + "/";
  std::vector<std::uint32_t> stale;
  for (const auto& row : candidates) {
    if (row.command_line.find(marker) == std::string::npos) continue;
    if (instances.contains(row.parent_process_id)) continue;
    stale.push_back(row.process_id);
  }
  return stale;
}

std::vector<std::uint32_t> clean_stale_engines(const std::filesystem::path& models_dir,
                                               const std::filesystem::path& program) {
  // Engines are listed before instances: a living parent of a listed engine is then already
  // running when the second listing is made. The other way round, an instance started in between
  // would look like a foreign parent.
  auto engines = platform::list_processes_csv({std::string(kEngineExecutable), getuid()});
  if (!engines) return {};
  auto candidates = parse_process_csv(*engines);
  if (candidates.empty()) return {};

  std::error_code ec;
  auto program_file = std::filesystem::canonical(program, ec);
  if (ec) return {};
  auto everyone = platform::list_processes_csv({program_file.filename().string(), std::nullopt});
  if (!everyone) return {};
  std::set<std::uint32_t> instances;
  for (const auto& row : parse_process_csv(*everyone)) {
    // The listing was asked for by file name alone; comparing full paths leaves out another
    // program of the same name.
    auto exe = platform::process_executable(row.process_id);
    if (exe && *exe == program_file) instances.insert(row.process_id);
  }
  // This process counts too: its own engines are never stale.
  instances.insert(static_cast<std::uint32_t>(getpid()));

  std::vector<std::uint32_t> killed;
  for (auto pid : stale_engine_pids(candidates, models_dir.string(), instances)) {
    // Opened before the checks below, so the kill goes through a handle on the process and not a
    // number that may be reused.
    platform::PidFd process(static_cast<pid_t>(pid));
    // The listing is a moment old: only kill when the pidfd still names the same engine.
    auto exe = platform::process_executable(pid);
    auto cmdline = platform::process_command_line(pid);
    if (!process.valid() || !exe || exe->filename() != kEngineExecutable || !cmdline ||
        cmdline->find(models_dir.string() + "/") == std::string::npos) {
      continue;
    }
    if (platform::kill_process_tree(process)) killed.push_back(pid);
  }
  return killed;
}

}  // namespace vellumly::app
