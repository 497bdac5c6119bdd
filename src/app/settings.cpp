#include "app/settings.hpp"

#include "sync/account.hpp"
#include "sync/constants.hpp"
#include "workspace/settings.hpp"

namespace vellumly::app {

core::Settings settings_from_env(const platform::EnvLookup& env, bool test_hooks) {
  core::Settings s = core::Settings::from_env(env);
  AppSettings own;
  if (auto v = env("VELLUMLY_URL_OPENER"); v && !v->empty()) own.url_opener = *v;
  if (auto v = env("VELLUMLY_FEEDBACK_URL")) own.feedback_url = *v;
  s.set(own);
  s.set(workspace::WatchSettings{});
  sync::SyncSettings sync;
  if (test_hooks) sync.test_account = env(std::string(sync::kTestAccountVariable).c_str());
  s.set(sync);
  return s;
}

}  // namespace vellumly::app
