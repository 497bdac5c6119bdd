// The writer of the state files the sync library keeps in sync roots (root markers, study state):
// the program's atomic writer, so a reader, on this device or on another one after the sync engine
// carried the file, sees either the old or the new file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/file_io.hpp"

namespace vellumly::state_file {

// The invalid-input refusal of a target without a usable final name.
inline constexpr std::string_view kNeedsName = "state file needs a name";

// Creates the target's missing parent folders, then replaces the target (a link there is replaced,
// not followed). The temporary file is removed again when writing, flushing or renaming fails; the
// target then keeps its old content. Throws common::OsError (the system's text, or kNeedsName).
void write_state_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace vellumly::state_file
