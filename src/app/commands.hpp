// The command table and the dispatcher: every named command of the front end is looked up here
// and handed to its handler, which runs on the main command thread (synchronous commands, one
// at a time) or on the worker pool (asynchronous commands).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/command.hpp"

namespace vellumly::app {

enum class Mode { Sync, Async };

struct CommandEntry {
  std::string_view name;
  int subsystem;
  Mode mode;
  Handler handler;
};

inline constexpr std::size_t kCommandCount = 174;
inline constexpr std::size_t kMinNameLength = 8;
inline constexpr std::size_t kMaxNameLength = 31;
inline constexpr std::size_t kMaxNamesPerLength = 17;

std::span<const CommandEntry> command_table();

// Answers the commands whose subsystem has not landed yet, naming the command.
Reply not_built(Call& call);

// Exact, case-sensitive, whole-name lookup; nullptr when the name is not in the table.
const CommandEntry* find_command(std::string_view name);

inline constexpr std::string_view kShuttingDown = "Vellumly is closing; the command was not run.";

// "Command {name} not found"
std::string not_found_text(std::string_view name);

using Respond = std::function<void(Outcome)>;

// Runs a handler and turns its result or failure into the answer.
Outcome run_command(const CommandEntry& entry, Call& call);

// Hands the call to its handler and returns true, or returns false (without calling respond)
// when the name is not in the table. `respond` is called exactly once, from the thread the
// command ran on.
bool dispatch_command(App& app, std::string name, json::Value args, std::shared_ptr<PageLink> page, Respond respond);

}  // namespace vellumly::app
