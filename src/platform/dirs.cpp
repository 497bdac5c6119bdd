/*
 * Works out per-user folders from an environment lookup passed in by the caller. A variable counts
 * only when it holds a non-empty absolute path; otherwise data and downloads fall back to the home
 * folder, and without one to nothing, while the runtime folder always yields a path. Folders are
 * only named here, neither created nor checked for existence.
 */
#include "platform/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace vellumly::platform {

namespace fs = std::filesystem;

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

namespace {
std::optional<fs::path> absolute_env(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  fs::path p(*v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}
}  // namespace

std::optional<fs::path> home_dir(const EnvLookup& env) {
  if (auto h = absolute_env(env, "HOME")) return h;
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  // A user without an entry gives 0 with a null result, so both are tested. pw_dir points into
  // buf, so the path is copied out before returning.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir && result->pw_dir[0] == '/') {
    return fs::path(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> data_home(const EnvLookup& env) {
  if (auto d = absolute_env(env, "XDG_DATA_HOME")) return d;
  if (auto h = home_dir(env)) return *h / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> roaming_data_root(const EnvLookup& env) { return data_home(env); }
std::optional<fs::path> local_data_root(const EnvLookup& env) { return data_home(env); }

std::optional<fs::path> app_data_dir(const EnvLookup& env) {
  auto root = roaming_data_root(env);
  if (!root) return std::nullopt;
  return *root / kAppIdentifier;
}

fs::path runtime_dir(const EnvLookup& env) {
  if (auto r = absolute_env(env, "XDG_RUNTIME_DIR")) return *r / kAppIdentifier;
  // The user id keeps users apart in the shared folder: uid 1000 gets a name ending in -1000.
  return fs::path("/tmp") / (std::string(kAppIdentifier) + "-" + std::to_string(getuid()));
}

std::optional<fs::path> download_dir(const EnvLookup& env) {
  if (auto d = absolute_env(env, "XDG_DOWNLOAD_DIR")) return d;
  if (auto h = home_dir(env)) return *h / "Downloads";
  return std::nullopt;
}

}  // namespace vellumly::platform
