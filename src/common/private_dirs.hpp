// The program's own folders under its data folder are its user's alone.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace vellumly::common {

inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Creates the folder and every missing folder on its way 0700 (folders already there are left as
// they are). Answers the creation error.
std::error_code create_private_dirs(const std::filesystem::path& dir);

}  // namespace vellumly::common
