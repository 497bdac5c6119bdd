// The application handle: what every command can reach (shared states, folders, events,
// settings, the threads commands run on).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/settings.hpp"
#include "core/states.hpp"
#include "common/executors.hpp"
#include "common/heap_trim.hpp"

namespace vellumly::core {

inline constexpr const char* kAppVersion = "1.0.9";
inline constexpr const char* kProductName = "Vellumly";

#ifdef VELLUMLY_DEBUG_BUILD
inline constexpr bool kDebugBuild = true;
#else
inline constexpr bool kDebugBuild = false;
#endif

// Where events for the front end go (the shell core, once a page is attached).
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

class App {
 public:
  App(std::vector<std::string> argv, Settings settings);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  StateRegistry& states() { return states_; }
  const Settings& settings() const { return settings_; }
  // The program's command-line arguments, the program's own path first.
  const std::vector<std::string>& argv() const { return argv_; }
  // The application data folder; none when no home folder can be found.
  const std::optional<std::filesystem::path>& data_dir() const { return settings_.data_dir; }

  void emit(std::string_view event, const Json& payload);
  void set_event_sink(EventSink* sink) { events_.store(sink); }

  // Synchronous commands run here, one at a time, in arrival order.
  common::SerialExecutor& main_thread() { return main_thread_; }
  // Asynchronous commands and blocking work.
  common::WorkerPool& workers() { return workers_; }
  // The account and sync commands, one at a time in arrival order, beside the main thread: a
  // service that never answers or a key stretch must not hold the saves behind it.
  common::SerialExecutor& account_lane() { return account_lane_; }
  // Returns freed heap to the system after the commands have gone quiet.
  common::HeapTrimmer& heap_trimmer() { return heap_trimmer_; }

  // Stops taking work and waits for running commands.
  void shutdown();

 private:
  std::vector<std::string> argv_;
  Settings settings_;
  StateRegistry states_;
  std::atomic<EventSink*> events_{nullptr};
  common::SerialExecutor main_thread_{"main"};
  common::WorkerPool workers_{"vellumly-worker"};
  common::SerialExecutor account_lane_{"account"};
  common::HeapTrimmer heap_trimmer_;
};

template <class T>
T& Call::state(std::string_view field) const {
  T* s = app_->states().find<T>();
  if (!s) {
    throw CommandError("state not managed for field `" + std::string(field) + "` on command `" + name_ +
                       "`. You must call `.manage()` before using this command");
  }
  return *s;
}

}  // namespace vellumly::core
