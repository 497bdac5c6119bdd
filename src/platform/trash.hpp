// Moving files and folders to the desktop's Trash (the freedesktop Trash, through GIO), where
// the file manager can restore them.
#pragma once

#include <optional>
#include <string>

namespace vellumly::platform {

// Moves `path` to the Trash. Answers nothing on success, else GIO's account of the failure.
std::optional<std::string> move_to_trash(const std::string& path);

}  // namespace vellumly::platform
