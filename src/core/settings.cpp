/*
 * Fills the two folder fields from one environment lookup; the subsystem parts stay unset.
 */
#include "core/settings.hpp"

namespace vellumly::core {

Settings Settings::from_env(const platform::EnvLookup& env) {
  Settings s;
  s.data_dir = platform::app_data_dir(env);
  s.home_dir = platform::home_dir(env);
  return s;
}

}  // namespace vellumly::core
