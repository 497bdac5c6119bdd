// Which shell operations ("plugin:COMPONENT|OPERATION") the front end may call. The program's
// own commands are not on this list; only the shell's plugin operations are checked.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vellumly::shell {

inline constexpr std::size_t kAllowedOperationCount = 104;
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kPluginPrefix = "plugin:";
// Operations that exist only when the program runs with --test-hooks.
inline constexpr std::string_view kTestPluginPrefix = "plugin:vellumly-test|";
inline constexpr std::string_view kUpdaterPrefix = "plugin:updater|";

std::span<const std::string_view> allowed_operations();

// True when `command` may run for the window with this label.
bool is_allowed(std::string_view command, std::string_view window_label, bool test_hooks = false);

// "Command {command} not allowed by ACL"
std::string not_allowed_text(std::string_view command);

}  // namespace vellumly::shell
