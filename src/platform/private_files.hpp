// The program's own folders and files (databases, keys, sessions, state) are private to their
// user. Notes are never passed here: their modes are the user's.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <system_error>

#include "common/private_dirs.hpp"

namespace vellumly::platform {

inline constexpr mode_t kPrivateFolderMode = common::kPrivateFolderMode;
inline constexpr mode_t kPrivateFileMode = common::kPrivateFileMode;

// Creates the folder 0700 (its missing parents as usual) or takes group's and others' access away
// from an existing one of ours. A link is left as it is. Answers the creation error, if any.
std::error_code make_private_dir(const std::filesystem::path& dir);

// Creates the folder and every missing folder on its way 0700 (folders already there are left as
// they are), for the program's own folders under its data folder. Answers the creation error.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// Takes group's and others' access away from an existing regular file of ours (a missing file or a link is left alone).
void narrow_private_file(const std::filesystem::path& file);

// The database file and the journal files SQLite keeps beside it.
void narrow_database_files(const std::filesystem::path& database);

}  // namespace vellumly::platform
