// The shell's plugin operations that the page calls ("plugin:app|version", ...), after the
// permission check.
#pragma once

#include <string>

#include "core/app.hpp"
#include "common/json.hpp"
#include "shell/context.hpp"

namespace vellumly::shell {

// The member `key` of a plugin call's arguments; "missing field `key`" when absent.
const json::Value* require(const json::Value& args, std::string_view key);

// Directory codes of "plugin:path|resolve_directory".
inline constexpr int kDirectoryDownload = 7;
inline constexpr int kDirectoryHome = 21;

core::Outcome run_shell_plugin(const AppContext& context, core::App& app, const std::string& name, const json::Value& args);

}  // namespace vellumly::shell
