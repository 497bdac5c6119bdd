/*
 * Owns the application's event forwarding and its orderly stop.
 */
#include "core/app.hpp"

namespace vellumly::core {

App::App(std::vector<std::string> argv, Settings settings) : argv_(std::move(argv)), settings_(std::move(settings)) {}

App::~App() { shutdown(); }

void App::emit(std::string_view event, const Json& payload) {
  if (EventSink* sink = events_.load()) sink->emit(event, payload);
}

// The trimmer stops last because dispatched tasks schedule it as their final step.
void App::shutdown() {
  main_thread_.shutdown();
  account_lane_.shutdown();
  workers_.shutdown();
  heap_trimmer_.shutdown();
}

}  // namespace vellumly::core
