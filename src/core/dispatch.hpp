// The dispatcher: a table of named commands, and the road of one call through it to its handler,
// which runs on the main command thread (synchronous commands, one at a time, in arrival order)
// or on the worker pool (asynchronous commands). The application owns the table; the shell and
// the tests hand calls to it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/command.hpp"

namespace vellumly::core {

enum class Mode { Sync, Async };

// A synchronous command that may take seconds (a device listing, a multi-GB copy) runs on the
// worker pool instead of the serial thread, so it never holds the commands queued behind it; the
// page still awaits its answer as before.
inline constexpr bool kOffMainThread = true;

struct CommandEntry {
  std::string_view name;
  int subsystem;
  Mode mode;
  Handler handler;
  bool off_main_thread = false;
};

inline constexpr std::string_view kShuttingDown = "Vellumly is closing; the command was not run.";

// "Command {name} not found"
std::string not_found_text(std::string_view name);

using Respond = std::function<void(Outcome)>;

// The subsystem whose synchronous commands run on the account lane.
inline constexpr int kAccountSubsystem = 12;

// Runs a handler and turns its result or failure into the answer.
Outcome run_command(const CommandEntry& entry, Call& call);

class CommandTable {
 public:
  // `entries` must outlive the table; names are unique.
  explicit CommandTable(std::span<const CommandEntry> entries);

  std::span<const CommandEntry> entries() const { return entries_; }

  // Exact, case-sensitive, whole-name lookup; nullptr when the name is not in the table.
  const CommandEntry* find(std::string_view name) const;

  // Hands the call to its handler and returns true, or returns false (without calling respond)
  // when the name is not in the table. `respond` is called exactly once, from the thread the
  // command ran on.
  bool dispatch(App& app, std::string name, json::Value args, std::shared_ptr<PageLink> page, Respond respond) const;

 private:
  std::span<const CommandEntry> entries_;
  // Entries grouped by name length, so a lookup compares only names of the right length.
  std::vector<std::vector<const CommandEntry*>> by_length_;
};

}  // namespace vellumly::core
