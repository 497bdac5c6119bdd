// The writer of every state file the sync library keeps on disk (in the data folder and in sync
// roots): the bytes go to a temporary file beside the target, which is flushed, closed and
// renamed over the target, and the folder is flushed after the rename. A reader, on this device
// or on another one after the sync engine carried the file, sees either the old or the new file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/file_io.hpp"

namespace vellumly::state_file {

// The invalid-input refusal of a target without a usable final name.
inline constexpr std::string_view kNeedsName = "state file needs a name";

// Creates the target's missing parent folders, then replaces the target. The temporary file is
// named ".{name}.{pid}.{n}.tmp" (n counts the calls of this process) and is removed again when
// writing, flushing or renaming fails; the target then keeps its old content. Throws
// common::OsError (the system's text, or kNeedsName).
void write_state_file(const std::filesystem::path& target, std::string_view bytes);

// The temporary name the next call for `target_name` would use; for tests.
std::string state_temp_name(std::string_view target_name, long pid, unsigned long long counter);

}  // namespace vellumly::state_file
