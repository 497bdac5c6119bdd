#include "app/settings.hpp"

#include <unistd.h>

#include <system_error>

#include "convert/settings.hpp"
#include "sync/account.hpp"
#include "sync/constants.hpp"
#include "workspace/settings.hpp"

namespace vellumly::app {

std::optional<std::filesystem::path> resource_dir(const platform::EnvLookup& env) {
  if (auto v = env("VELLUMLY_RESOURCE_DIR"); v && !v->empty()) return std::filesystem::path(*v);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

core::Settings settings_from_env(const platform::EnvLookup& env, bool test_hooks) {
  core::Settings s = core::Settings::from_env(env);
  AppSettings own;
  if (auto v = env("VELLUMLY_URL_OPENER"); v && !v->empty()) own.url_opener = *v;
  if (auto v = env("VELLUMLY_FEEDBACK_URL")) own.feedback_url = *v;
  s.set(own);
  s.set(workspace::WatchSettings{});
  convert::ConvertSettings convert;
  convert.resource_dir = resource_dir(env);
  s.set(convert);
  sync::SyncSettings sync;
  if (test_hooks) sync.test_account = env(std::string(sync::kTestAccountVariable).c_str());
  s.set(sync);
  return s;
}

}  // namespace vellumly::app
