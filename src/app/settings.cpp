#include "app/settings.hpp"

namespace vellumly::app {

Settings Settings::from_env(const platform::EnvLookup& env) {
  Settings s;
  s.data_dir = platform::app_data_dir(env);
  s.home_dir = platform::home_dir(env);
  if (auto v = env("VELLUMLY_URL_OPENER"); v && !v->empty()) s.url_opener = *v;
  if (auto v = env("VELLUMLY_FEEDBACK_URL")) s.feedback_url = *v;
  return s;
}

}  // namespace vellumly::app
