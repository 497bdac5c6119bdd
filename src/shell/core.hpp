// The shell core: everything between a door (the browser door, the native window) and the
// program's commands. It routes calls (the program's commands through the dispatcher, the
// shell's plugin operations under the permission list), keeps the live page and its outbound
// stream, the event listeners and the per-call channels. Doors only move bytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/dispatch.hpp"
#include "shell/context.hpp"
#include "shell/sql_plugin.hpp"
#include "shell/updater.hpp"
#include "shell/window_host.hpp"

namespace vellumly::shell {

using core::Json;
using core::Outcome;

// Messages for one page, in order: events, channel messages, and the final "replaced" notice.
// Each line is one message (a JSON object) or several sent together (a JSON array of them).
// A door attaches a sink that takes each message as it comes (in push order); until then, or
// without one, messages wait in the stream.
class PageStream {
 public:
  explicit PageStream(std::string id) : id_(std::move(id)) {}
  const std::string& id() const { return id_; }

  // `sink` gets every message, the waiting ones first; `on_close` runs once when the stream
  // closes (the page was replaced or the program ends). Neither is called under the core's lock.
  void set_sink(std::function<void(std::string)> sink, std::function<void()> on_close);
  // False when the stream has closed (the message is dropped).
  bool push(std::string line);
  // Waits up to `timeout` for the next message; none when the wait timed out or the stream is
  // closed and drained (check closed()).
  std::optional<std::string> pop(std::chrono::milliseconds timeout);
  void close();
  bool closed() const;

 private:
  std::string id_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::function<void(std::string)> sink_;
  std::function<void()> on_close_;
  bool closed_ = false;
};

struct CoreOptions {
  bool test_hooks = false;  // enables the "plugin:vellumly-test|..." operations
  std::chrono::milliseconds sql_time_limit = kStatementTimeLimit;
  // The largest message the door takes from a page, told in the page's hello so that the page
  // refuses a call that is too large by itself (its socket would be closed); 0: not told.
  std::size_t max_page_message = 0;
};

// Which door serves the page; told to the page in its "hello" so it can offer in-page stand-ins
// for what only a window has (file dialogs, zoom).
inline constexpr std::string_view kBrowserDoor = "browser";
inline constexpr std::string_view kNativeDoor = "native";

inline constexpr std::string_view kNoDialogsText =
    "File dialogs need the Vellumly window; in a browser, type the path instead.";

class ShellCore : public core::EventSink {
 public:
  // `commands` and `database` are the application's: the commands the page may call and the one
  // database it may open.
  ShellCore(core::App& app, const core::CommandTable& commands, AppContext context, SqlDatabase database,
            CoreOptions options = {});
  ~ShellCore() override;

  core::App& app() { return app_; }
  const AppContext& context() const { return context_; }
  // The door tells the core where it serves, once bound and before the first request.
  void set_origins(const DoorOrigins& origins);
  // The per-launch key of the page's local-file route, told to the page when it attaches.
  void set_asset_key(std::string key) { asset_key_ = std::move(key); }

  // A page connects its stream. The newest page is the live one: an older page is told
  // {"kind":"replaced"} and its stream ends.
  std::shared_ptr<PageStream> attach_page(const std::string& page_id);
  // Ends every page stream (at exit).
  void close_pages();
  // At exit: interrupts running SQL and ends the plugin's worker.
  void shutdown();
  // The page's stream went away (tab closed, connection dropped).
  void detach_page(const std::shared_ptr<PageStream>& stream);
  // True when calls from this page may run: it is the live page, or no page id was given
  // (a client that is not a page, such as a test or a tool).
  bool page_may_call(const std::string& page_id) const;

  // Runs one call. `done` is called exactly once, possibly on another thread.
  void invoke(std::string name, std::string_view body, const std::string& page_id, std::string_view window_label,
              std::function<void(Outcome)> done);
  // The same, with the arguments already read.
  void invoke(std::string name, json::Value args, const std::string& page_id, std::string_view window_label,
              std::function<void(Outcome)> done);

  // core::EventSink: delivers to the live page's listeners of `event`.
  void emit(std::string_view event, const Json& payload) override;

  // Sends to a page's channel, if that page is still live.
  // False when that page is no longer the live one, or its stream has closed.
  bool send_to_page(const std::string& page_id, const Json& message);
  // The same with the message already written as JSON text.
  bool send_line_to_page(const std::string& page_id, std::string line);

  // The native window, while it exists (none in the browser door).
  void set_window_host(WindowHost* host) { host_.store(host); }
  // Runs "plugin:process|restart": the program releases what it holds and starts again.
  void set_restart_handler(std::function<void()> restart) { restart_ = std::move(restart); }
  // Answers for the next dialogs, instead of asking anyone (tests).
  void queue_dialog_answer(Json answer);

 private:
  Outcome run_plugin(const std::string& name, const json::Value& args, const std::string& page_id);
  Outcome run_test_plugin(const std::string& name, const json::Value& args, const std::string& page_id);

  struct Listener {
    std::string event;
    std::uint64_t handler;
    std::string page_id;
  };

  Outcome run_dialog(const json::Value& args, bool save);
  Outcome run_updater(const std::string& name, const json::Value& args, const std::string& page_id);
  // "plugin:vellumly-test|hold": a slow asynchronous command, answered when released.
  void hold(const std::string& key, std::function<void(Outcome)> done);
  void release_holds(const std::string& key);

  core::App& app_;
  const core::CommandTable& commands_;
  AppContext context_;
  SqlPlugin sql_;
  Updater updater_;
  std::atomic<WindowHost*> host_{nullptr};
  std::function<void()> restart_;
  std::deque<Json> dialog_answers_;  // under mutex_
  CoreOptions options_;
  std::string asset_key_;
  mutable std::mutex mutex_;
  std::shared_ptr<PageStream> live_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_event_id_ = 1;
  std::mutex holds_mutex_;
  std::multimap<std::string, std::function<void(Outcome)>> holds_;  // by key
  bool holds_closed_ = false;
};

}  // namespace vellumly::shell
