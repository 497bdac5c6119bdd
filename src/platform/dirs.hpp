// Where the program keeps its data on Linux.
//
// The roaming and the local application data folder of the desktop original are one folder
// here: $XDG_DATA_HOME/com.tolemlabs.vellumly (by default ~/.local/share/...). Runtime sockets
// and locks live in $XDG_RUNTIME_DIR/com.tolemlabs.vellumly.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vellumly::platform {

inline constexpr const char* kAppIdentifier = "com.tolemlabs.vellumly";
inline constexpr const char* kLegacyIdentifier = "com.quorinhaus.vellumly";

// Reads an environment variable; tests hand in their own.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
EnvLookup process_env();

// The user's home folder ($HOME, else the password database), if any.
std::optional<std::filesystem::path> home_dir(const EnvLookup& env = process_env());

// The folder that holds every application's data folder: $XDG_DATA_HOME when it is an absolute
// path, else ~/.local/share.
std::optional<std::filesystem::path> data_home(const EnvLookup& env = process_env());

// The two known folders of the original, in the order it asked for them: roaming, local.
std::optional<std::filesystem::path> roaming_data_root(const EnvLookup& env = process_env());
std::optional<std::filesystem::path> local_data_root(const EnvLookup& env = process_env());

// The application data folder (roaming root joined with the identifier).
std::optional<std::filesystem::path> app_data_dir(const EnvLookup& env = process_env());

// $XDG_RUNTIME_DIR/com.tolemlabs.vellumly, falling back to a per-user folder under /tmp.
std::filesystem::path runtime_dir(const EnvLookup& env = process_env());

// The user's Downloads folder ($XDG_DOWNLOAD_DIR or ~/Downloads).
std::optional<std::filesystem::path> download_dir(const EnvLookup& env = process_env());

}  // namespace vellumly::platform
