#include "app/exit.hpp"

#include "convert/state.hpp"
#include "core/app.hpp"
#include "llm/state.hpp"
#include "platform/process_group.hpp"

namespace vellumly::app {

namespace {

// The slot's server when no start holds the slot; a start in progress is left to the registry.
std::optional<llm::EngineServer> try_take(llm::ServerSlot* slot) {
  if (!slot) return std::nullopt;
  std::unique_lock lock(slot->lock, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  std::optional<llm::EngineServer> taken = std::move(slot->server);
  slot->server.reset();
  return taken;
}

}  // namespace

void on_exit(core::App& app) {
  // A conversion in progress ends now, with every tool it started: left alone, the converter
  // would run on past the program's end (its command waits for it, the exit does not).
  if (auto* convert = app.states().find<convert::ConvertState>()) {
    try {
      convert->with([](convert::ConvertFields& f) {
        f.cancelled = true;
        if (f.process) platform::kill_process_tree(*f.process);
      });
    } catch (const common::Poisoned&) {
    }
  }
  auto chat = try_take(app.states().find<llm::LlmState>());
  auto embed = try_take(app.states().find<llm::EmbState>());
  platform::kill_registered_trees(platform::server_pid_registry());
  // Dropping reaps what was killed above.
  llm::drop_engine_server(chat);
  llm::drop_engine_server(embed);
}

}  // namespace vellumly::app
