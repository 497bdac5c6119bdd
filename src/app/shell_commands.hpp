// The shell's own small commands: the file named at start, opening web links, the machine's
// memory and processors, and whether this is a debug build.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/command.hpp"

namespace vellumly::app {

core::Reply get_opened_file(core::Call& call);
core::Reply open_external(core::Call& call);
core::Reply system_specs(core::Call& call);
core::Reply is_debug_build(core::Call& call);

inline constexpr std::string_view kOnlyHttpLinks = "only http(s) links can be opened";

// The link to hand to the opener: trimmed of Unicode white space; none when it is not http(s).
std::optional<std::string> external_link(std::string_view url);

// {total_ram_gb, cpu_cores, os, arch} from raw readings (0 processors count as 1).
core::Json system_description(std::uint64_t total_ram_bytes, unsigned logical_processors, const std::string& arch);

}  // namespace vellumly::app
