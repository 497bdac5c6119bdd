/*
 * Answers the page's requests that concern the desktop: the file given at start, opening a web
 * link, and facts about the machine and build. Handlers take a core::Call and return JSON; a link
 * that cannot be opened is reported by throwing core::CommandError. The link check and the machine
 * description are separate functions that need no call object.
 */
#include "app/shell_commands.hpp"

#include "core/app.hpp"
#include "app/opened_file.hpp"
#include "app/settings.hpp"
#include "common/os_error.hpp"
#include "common/unicode.hpp"
#include "platform/process.hpp"
#include "platform/sysinfo.hpp"

namespace vellumly::app {

core::Reply get_opened_file(core::Call& call) {
  auto& opened = call.state<OpenedFile>("state");
  // Handed over once; a poisoned lock answers null and leaves the slot alone.
  std::optional<std::string> path = opened.path.with_or(
      [](std::optional<std::string>& slot) {
        // Moving from an optional leaves it engaged with a moved-from string, so the reset is what
        // makes the next call answer null.
        auto taken = std::move(slot);
        slot.reset();
        return taken;
      },
      [] { return std::optional<std::string>{}; });
  if (!path) return core::Json(nullptr);
  return core::Json(*path);
}

std::optional<std::string> external_link(std::string_view url) {
  std::string_view trimmed = common::trim_unicode_whitespace(url);
  if (trimmed.rfind("https://", 0) != 0 && trimmed.rfind("http://", 0) != 0) return std::nullopt;
  return std::string(trimmed);
}

core::Reply open_external(core::Call& call) {
  auto url = call.arg<std::string>("url");
  auto link = external_link(url);
  if (!link) throw core::CommandError(std::string(kOnlyHttpLinks));
  const std::string& opener = call.app().settings().get<AppSettings>().url_opener;
  auto result = platform::run_and_wait({opener, *link}, platform::Output::Discard);
  // The order matters: an exit status means something only for a program that started and was not
  // ended by a signal.
  if (!result.started) throw core::CommandError("Could not start " + opener + ": " + common::os_error_text(result.spawn_error));
  if (result.signal != 0) throw core::CommandError(opener + " was ended by signal " + std::to_string(result.signal));
  if (result.exit_code != 0) {
    throw core::CommandError(opener + " could not open the link (exit status " + std::to_string(result.exit_code) + ")");
  }
  return core::Json(nullptr);
}

core::Json system_description(std::uint64_t total_ram_bytes, unsigned logical_processors, const std::string& arch) {
  core::Json out = core::Json::object();
  // Converting before dividing keeps the fraction: 8589934592 bytes give 8.0, and half of that
  // gives 4.0.
  out["total_ram_gb"] = static_cast<double>(total_ram_bytes) / 1024.0 / 1024.0 / 1024.0;
  // A count of zero is reported as one, so the page never receives zero cores.
  out["cpu_cores"] = logical_processors == 0 ? 1u : logical_processors;
  out["os"] = "linux";
  out["arch"] = arch;
  return out;
}

core::Reply system_specs(core::Call&) {
  return system_description(platform::total_physical_memory(), platform::logical_processors(),
                            platform::machine_arch());
}

core::Reply is_debug_build(core::Call&) { return core::Json(core::kDebugBuild); }

}  // namespace vellumly::app
