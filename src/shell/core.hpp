// The shell core: everything between a door (the browser door, the native window) and the
// program's commands. It routes calls (the program's commands through the dispatcher, the
// shell's plugin operations under the permission list), keeps the live page and its outbound
// stream, the event listeners and the per-call channels. Doors only move bytes.
#pragma once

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

#include "app/app.hpp"
#include "shell/context.hpp"

namespace vellumly::shell {

using app::Json;
using app::Outcome;

// Messages for one page, in order: events, channel messages, and the final "replaced" notice.
class PageStream {
 public:
  explicit PageStream(std::string id) : id_(std::move(id)) {}
  const std::string& id() const { return id_; }

  void push(std::string line);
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
  bool closed_ = false;
};

struct CoreOptions {
  bool test_hooks = false;  // enables the "plugin:vellumly-test|..." operations
};

class ShellCore : public app::EventSink {
 public:
  ShellCore(app::App& app, AppContext context, CoreOptions options = {});
  ~ShellCore() override;

  app::App& app() { return app_; }
  const AppContext& context() const { return context_; }
  // The door tells the core where it serves, once bound and before the first request.
  void set_origins(const DoorOrigins& origins);

  // A page connects its stream. The newest page is the live one: an older page is told
  // {"kind":"replaced"} and its stream ends.
  std::shared_ptr<PageStream> attach_page(const std::string& page_id);
  // Ends every page stream (at exit).
  void close_pages();
  // The page's stream went away (tab closed, connection dropped).
  void detach_page(const std::shared_ptr<PageStream>& stream);
  // True when calls from this page may run: it is the live page, or no page id was given
  // (a client that is not a page, such as a test or a tool).
  bool page_may_call(const std::string& page_id) const;

  // Runs one call. `done` is called exactly once, possibly on another thread.
  void invoke(std::string name, std::string_view body, const std::string& page_id, std::string_view window_label,
              std::function<void(Outcome)> done);

  // app::EventSink: delivers to the live page's listeners of `event`.
  void emit(std::string_view event, const Json& payload) override;

  // Sends to a page's channel, if that page is still live.
  void send_to_page(const std::string& page_id, const Json& message);

 private:
  Outcome run_plugin(const std::string& name, const json::Value& args, const std::string& page_id);
  Outcome run_test_plugin(const std::string& name, const json::Value& args, const std::string& page_id);

  struct Listener {
    std::string event;
    std::uint64_t handler;
    std::string page_id;
  };

  app::App& app_;
  AppContext context_;
  CoreOptions options_;
  mutable std::mutex mutex_;
  std::shared_ptr<PageStream> live_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_event_id_ = 1;
};

}  // namespace vellumly::shell
