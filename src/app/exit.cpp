#include "app/exit.hpp"

#include "core/app.hpp"
#include "platform/process_group.hpp"

namespace vellumly::app {

void on_exit(core::App&) {
  // The chat and embedding server slots hold no server record in this build; once they do, they
  // are taken here (tried, never waited for) before the registry is drained, and dropped after.
  platform::kill_registered_trees(platform::server_pid_registry());
}

}  // namespace vellumly::app
