/*
 * Finds a command by name, runs it on the right executor and answers through `respond`.
 * CommandTable::dispatch wraps the call in a task; there run_command turns the handler's reply or
 * exception into an Outcome, so a throwing handler still gets an answer.
 */
#include "core/dispatch.hpp"

#include <exception>

#include "common/utf8.hpp"

namespace vellumly::core {

std::string not_found_text(std::string_view name) { return "Command " + common::cap_echo(name) + " not found"; }

Outcome run_command(const CommandEntry& entry, Call& call) {
  try {
    Reply reply = entry.handler(call);
    if (auto* bytes = std::get_if<Bytes>(&reply)) return Outcome::raw(std::move(bytes->data));
    return Outcome::ok(std::move(std::get<Json>(reply)));
  } catch (const CommandError& e) {
    return Outcome::error(e.value());
  } catch (const common::UserError& e) {
    return Outcome::error(std::string(e.what()));
  } catch (const std::exception& e) {
    return Outcome::error(std::string(entry.name) + " thread panicked: " + e.what());
  } catch (...) {
    return Outcome::error(std::string(entry.name) + " thread panicked: unknown exception");
  }
}

// Buckets entries by name length, so find compares only names of equal length. If the longest name
// has 5 characters there are 6 buckets, and a longer name fails the size check at once.
CommandTable::CommandTable(std::span<const CommandEntry> entries) : entries_(entries) {
  for (const auto& e : entries_) {
    if (by_length_.size() <= e.name.size()) by_length_.resize(e.name.size() + 1);
    by_length_[e.name.size()].push_back(&e);
  }
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  if (name.size() >= by_length_.size()) return nullptr;
  for (const CommandEntry* e : by_length_[name.size()]) {
    if (e->name == name) return e;
  }
  return nullptr;
}

// False means the name is unknown and `respond` was not called. True means an answer was arranged,
// even if it is only the shutdown error.
bool CommandTable::dispatch(App& app, std::string name, json::Value args, std::shared_ptr<PageLink> page,
                            Respond respond) const {
  const CommandEntry* entry = find(name);
  if (!entry) return false;
  // The task holds its own copy of `respond`, which leaves the original usable below when the
  // executor refuses the task. `app` is held by reference and must outlive the queued work.
  auto task = [entry, &app, call = Call(std::move(name), std::move(args), app, std::move(page)), respond]() mutable {
    respond(run_command(*entry, call));
    app.heap_trimmer().schedule();
  };
  // Async commands and those marked to stay off the serial thread run on the workers; the
  // account's commands have their own lane, so a slow sign-in never holds up the rest.
  bool queued = false;
  if (entry->mode == Mode::Async || entry->off_main_thread) queued = app.workers().post(std::move(task));
  else if (entry->subsystem == kAccountSubsystem) queued = app.account_lane().post(std::move(task));
  else queued = app.main_thread().post(std::move(task));
  if (!queued) respond(Outcome::error(std::string(kShuttingDown)));
  return true;
}

}  // namespace vellumly::core
