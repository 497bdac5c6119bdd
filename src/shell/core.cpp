/*
 * Routes calls from a page to the program's commands or the shell's plugin operations, and carries
 * replies, events and channel messages back. One page is live at a time: attach_page swaps in its
 * PageStream, and messages addressed to another page id are refused. A call enters through invoke,
 * which answers through its done callback, either directly, from a worker, or later when a held
 * call is released. The live stream, listeners and queued dialog answers share one mutex, held
 * calls have their own, and streams and callbacks are used after these locks are let go.
 */
#include "shell/core.hpp"

#include "shell/acl.hpp"
#include "shell/plugins.hpp"

namespace vellumly::shell {

// Waiting lines are handed over under the same lock that push takes, so a new message cannot
// overtake them. The sink runs with mutex_ held, here and in push, so it must not call back into
// this stream: the mutex is not recursive and the thread would block itself.
void PageStream::set_sink(std::function<void(std::string)> sink, std::function<void()> on_close) {
  bool closed;
  {
    std::lock_guard lock(mutex_);
    while (!lines_.empty()) {
      sink(std::move(lines_.front()));
      lines_.pop_front();
    }
    sink_ = std::move(sink);
    closed = closed_;
    // An open stream keeps on_close for close() to run; one that has already closed runs it below.
    // Deciding this under the lock means a close on another thread cannot make it run twice or not
    // at all.
    if (!closed) on_close_ = std::move(on_close);
  }
  if (closed && on_close) on_close();
}

// Without a sink the line is queued and one waiting pop is woken. With a sink nothing is queued,
// so pop finds no new lines once a sink is set.
bool PageStream::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // Under the lock, so that messages pushed from several threads reach the sink in one order.
    if (sink_) {
      sink_(std::move(line));
      return true;
    }
    lines_.push_back(std::move(line));
  }
  cv_.notify_one();
  return true;
}

std::optional<std::string> PageStream::pop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [this] { return closed_ || !lines_.empty(); });
  // Lines are looked at before the closed state, so what was queued before a close is still
  // delivered, one line for each call. Only then does a closed stream give nullopt, and it does so
  // without waiting.
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

void PageStream::close() {
  std::function<void()> on_close;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // The exchange leaves on_close_ empty, so a second close has nothing to run. The callback is
    // called after the lock is released, which lets it use this stream, for example to ask
    // closed().
    on_close = std::exchange(on_close_, nullptr);
    sink_ = nullptr;
  }
  cv_.notify_all();
  if (on_close) on_close();
}

bool PageStream::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

namespace {

// {"kind":"channel","id":ID,"index":I,"message":M}, written by hand: a streamed reply sends one
// per token, and an object built only to be printed would cost more than the token's whole way.
void append_channel_message(std::string& out, std::uint64_t id, std::uint64_t index, const Json& message) {
  out += R"({"kind":"channel","id":)";
  out += std::to_string(id);
  out += R"(,"index":)";
  out += std::to_string(index);
  out += R"(,"message":)";
  // The replace handler writes a substitute character for invalid UTF-8, where the default handler
  // would throw and lose the message.
  out += message.dump(-1, ' ', false, Json::error_handler_t::replace);
  out += '}';
}

// Channel messages of one call go back to the page that made it.
class PageLinkImpl : public core::PageLink {
 public:
  PageLinkImpl(ShellCore& core, std::string page_id) : core_(core), page_id_(std::move(page_id)) {}
  bool channel_message(std::uint64_t id, std::uint64_t index, const Json& message) override {
    std::string line;
    append_channel_message(line, id, index, message);
    return core_.send_line_to_page(page_id_, std::move(line));
  }
  // One line for the lot, a JSON array of the messages: the door sends it as one frame.
  std::size_t channel_messages(std::uint64_t id, std::uint64_t first_index, const std::vector<Json>& messages) override {
    if (messages.size() == 1) return channel_message(id, first_index, messages.front()) ? 1 : 0;
    std::string line = "[";
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (i > 0) line += ',';
      append_channel_message(line, id, first_index + i, messages[i]);
    }
    line += ']';
    return core_.send_line_to_page(page_id_, std::move(line)) ? messages.size() : 0;
  }
  // The end marker takes the index after the last message, so a page that puts messages in order
  // by index can tell whether some are still to come.
  void channel_end(std::uint64_t id, std::uint64_t index) override {
    core_.send_to_page(page_id_, Json{{"kind", "channel"}, {"id", id}, {"index", index}, {"end", true}});
  }

 private:
  ShellCore& core_;
  std::string page_id_;
};

}  // namespace

// Members are initialised in the order they are declared, and context_ comes before updater_. The
// updater settings must be read from context_, because the context parameter has been moved from
// by then. With no endpoint configured the updater gets an empty string.
ShellCore::ShellCore(core::App& app, const core::CommandTable& commands, AppContext context, SqlDatabase database,
                     CoreOptions options)
    : app_(app),
      commands_(commands),
      context_(std::move(context)),
      sql_(app.data_dir(), std::move(database), options.sql_time_limit),
      updater_(UpdaterSettings{.endpoint = context_.updater.endpoints.empty() ? std::string() : context_.updater.endpoints.front(),
                               .pubkey = context_.updater.pubkey,
                               .current_version = context_.version,
                               .install_dir = context_.updater.install_dir,
                               .ca_file = context_.updater.ca_file}),
      options_(options) {
  app_.set_event_sink(this);
  sql_.set_page_check([this](const std::string& page_id) { return page_may_call(page_id); });
}

ShellCore::~ShellCore() {
  // The sink is removed first, so that the app no longer holds a pointer to this core while it is
  // being torn down.
  app_.set_event_sink(nullptr);
  shutdown();
}

// The new stream becomes live before the old one is told and closed, so calls carrying the old
// page's id are refused by page_may_call from that moment. Talking to the old stream waits until
// mutex_ is released, because its close callback may come back into the core, for example through
// detach_page.
std::shared_ptr<PageStream> ShellCore::attach_page(const std::string& page_id) {
  auto stream = std::make_shared<PageStream>(page_id);
  std::shared_ptr<PageStream> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(live_, stream);
    // Listeners belong to the page that registered them.
    std::erase_if(listeners_, [&](const auto& kv) { return kv.second.page_id != page_id; });
  }
  // A page that connects again under the same id is not a replacement: it keeps its listeners and
  // its running SQL, and only its earlier stream is closed. For another id the notice has to be
  // pushed before the close, since a closed stream drops what it is given.
  if (old && old->id() != page_id) {
    old->push(Json{{"kind", "replaced"}}.dump());
    // A statement the old page left running must not hold the database for the new one.
    sql_.interrupt_page(old->id());
  }
  if (old) old->close();
  Json hello{{"kind", "hello"},
             {"page", page_id},
             {"testHooks", options_.test_hooks},
             {"door", host_.load() ? kNativeDoor : kBrowserDoor},
             {"assetKey", asset_key_}};
  if (options_.max_page_message > 0) hello["maxMessage"] = options_.max_page_message;
  stream->push(hello.dump());
  return stream;
}

// Both policies are rewritten without a lock, so this must not run while another thread reads
// context().
void ShellCore::set_origins(const DoorOrigins& origins) {
  context_.csp = release_policy(origins);
  context_.dev_csp = development_policy(origins);
}

// live_ stays set, so later sends still find the stream, but its push returns false.
void ShellCore::close_pages() {
  std::shared_ptr<PageStream> live;
  {
    std::lock_guard lock(mutex_);
    live = live_;
  }
  if (live) live->close();
}

void ShellCore::shutdown() {
  close_pages();
  sql_.shutdown();
  {
    std::lock_guard lock(holds_mutex_);
    // Set before the held calls are released: a hold that arrives later is answered at once with
    // the shutting-down error instead of waiting for a release that will not come.
    holds_closed_ = true;
  }
  release_holds("");
}

void ShellCore::hold(const std::string& key, std::function<void(Outcome)> done) {
  {
    std::lock_guard lock(holds_mutex_);
    if (!holds_closed_) {
      // A multimap keeps several calls under one key. With calls held under "a", "a" and "b",
      // releasing "a" answers the first two and leaves "b" waiting.
      holds_.emplace(key, std::move(done));
      return;
    }
  }
  done(Outcome::error(std::string(core::kShuttingDown)));
}

// Answers the held calls of `key` (all of them when empty), like slow commands that end.
void ShellCore::release_holds(const std::string& key) {
  std::vector<std::function<void(Outcome)>> released;
  {
    std::lock_guard lock(holds_mutex_);
    for (auto it = holds_.begin(); it != holds_.end();) {
      if (key.empty() || it->first == key) {
        released.push_back(std::move(it->second));
        it = holds_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The callbacks run after holds_mutex_ is released, so one that leads to another hold or release
  // does not block on it.
  for (auto& done : released) done(Outcome::ok(nullptr));
}

void ShellCore::detach_page(const std::shared_ptr<PageStream>& stream) {
  stream->close();
  bool was_live = false;
  {
    std::lock_guard lock(mutex_);
    // Streams are compared, not page ids. When a page has already connected again, the late detach
    // of its earlier stream finds a different live_ and leaves the new connection's listeners and
    // SQL alone.
    if (live_ == stream) {
      was_live = true;
      live_.reset();
      std::erase_if(listeners_, [&](const auto& kv) { return kv.second.page_id == stream->id(); });
    }
  }
  if (was_live) sql_.interrupt_page(stream->id());
}

bool ShellCore::page_may_call(const std::string& page_id) const {
  if (page_id.empty()) return true;
  std::lock_guard lock(mutex_);
  return live_ && live_->id() == page_id;
}

bool ShellCore::send_to_page(const std::string& page_id, const Json& message) {
  return send_line_to_page(page_id, message.dump());
}

// The shared pointer keeps the stream alive after the lock is released. If the page is replaced in
// between, push returns false once the stream is closed, and the caller sees the same result as
// for a page that is not live.
bool ShellCore::send_line_to_page(const std::string& page_id, std::string line) {
  std::shared_ptr<PageStream> target;
  {
    std::lock_guard lock(mutex_);
    if (live_ && live_->id() == page_id) target = live_;
  }
  return target && target->push(std::move(line));
}

// Matching listeners are collected under the lock and served after it, in order of registration
// because the map is sorted by id. A listener removed in between can still get this one event.
// Each listener gets its own message, so a page with two handlers for an event receives two.
// Without a live page the event is dropped.
void ShellCore::emit(std::string_view event, const Json& payload) {
  std::shared_ptr<PageStream> target;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> hits;  // event id, handler
  {
    std::lock_guard lock(mutex_);
    if (!live_) return;
    target = live_;
    for (const auto& [id, l] : listeners_) {
      if (l.event == event && l.page_id == live_->id()) hits.emplace_back(id, l.handler);
    }
  }
  for (const auto& [id, handler] : hits) {
    target->push(Json{{"kind", "event"}, {"handler", handler}, {"event", event}, {"id", id}, {"payload", payload}}.dump());
  }
}

void ShellCore::invoke(std::string name, std::string_view body, const std::string& page_id,
                       std::string_view window_label, std::function<void(Outcome)> done) {
  json::Value args;
  try {
    // An empty body counts as an empty object, so a command without arguments can be called with
    // no body. Text that cannot be parsed is answered through done, not thrown to the door.
    args = body.empty() ? json::Value(json::Object{}) : json::parse(body);
  } catch (const json::Error& e) {
    return done(Outcome::error(std::string("invalid args for command `") + name + "`: " + e.what()));
  }
  invoke(std::move(name), std::move(args), page_id, window_label, std::move(done));
}

void ShellCore::invoke(std::string name, json::Value args, const std::string& page_id, std::string_view window_label,
                       std::function<void(Outcome)> done) {
  if (!args.is_object()) {
    return done(Outcome::error("invalid args for command `" + name + "`: invalid type: " + args.unexpected() +
                               ", expected a map"));
  }
  if (name.rfind(kPluginPrefix, 0) == 0) {
    // The permission check comes before the plugin operations are told apart, so a new branch
    // below is covered by it as long as it stays below.
    if (!is_allowed(name, window_label, options_.test_hooks)) return done(Outcome::error(not_allowed_text(name)));
    if (name == "plugin:sql|load") return sql_.run(SqlPlugin::Op::Load, std::move(args), page_id, std::move(done));
    if (name == "plugin:sql|execute") return sql_.run(SqlPlugin::Op::Execute, std::move(args), page_id, std::move(done));
    if (name == "plugin:sql|select") return sql_.run(SqlPlugin::Op::Select, std::move(args), page_id, std::move(done));
    // Dialogs wait for the user and a restart for the engines; the door's threads must not.
    if (name == "plugin:dialog|open" || name == "plugin:dialog|save" || name == "plugin:process|restart" ||
        name == "plugin:webview|set_webview_zoom" || name.rfind(kUpdaterPrefix, 0) == 0) {
      // done is copied into the task, not moved, because it is still needed here to answer when
      // the workers refuse the task. The task also holds this, so the core must outlive the tasks
      // it has posted.
      auto task = [this, name, args = std::move(args), page_id, done]() { done(run_plugin(name, args, page_id)); };
      if (!app_.workers().post(task)) done(Outcome::error(std::string(core::kShuttingDown)));
      return;
    }
    if (name == "plugin:vellumly-test|hold") {
      const json::Value* key = args.find("key");
      return hold(key && key->is_string() ? key->as_string() : std::string(), std::move(done));
    }
    return done(name.rfind(kTestPluginPrefix, 0) == 0 ? run_test_plugin(name, args, page_id)
                                                       : run_plugin(name, args, page_id));
  }
  // The link is shared so that a command that finishes later can still send on its channels after
  // invoke has returned. It refers to the core and carries the page id, so messages for a page
  // that is no longer live are refused.
  auto page = std::make_shared<PageLinkImpl>(*this, page_id);
  // done is passed without a move, since it is called here when dispatch returns false for an
  // unknown name.
  if (!commands_.dispatch(app_, name, std::move(args), page, done)) {
    done(Outcome::error(core::not_found_text(name)));
  }
}

// Runs on the calling thread or on a worker, depending on the branch invoke took. Missing or
// wrongly typed arguments surface as exceptions from the helpers and become error outcomes here,
// so each branch can read its arguments without checks of its own.
Outcome ShellCore::run_plugin(const std::string& name, const json::Value& args, const std::string& page_id) {
  try {
    if (name == "plugin:event|listen") {
      auto event = json::decode<std::string>(*require(args, "event"));
      auto handler = json::decode<std::uint64_t>(*require(args, "handler"));
      std::lock_guard lock(mutex_);
      // Ids start at 1 and are not reused, so a late unlisten cannot remove a newer listener.
      // Removing an id that is already gone still answers ok.
      std::uint64_t id = next_event_id_++;
      listeners_[id] = Listener{event, handler, page_id};
      return Outcome::ok(id);
    }
    if (name == "plugin:event|unlisten") {
      auto id = json::decode<std::uint64_t>(*require(args, "eventId"));
      std::lock_guard lock(mutex_);
      listeners_.erase(id);
      return Outcome::ok(nullptr);
    }
    if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
      auto event = json::decode<std::string>(*require(args, "event"));
      const json::Value* payload = args.find("payload");
      emit(event, payload ? payload->to_json() : Json(nullptr));
      return Outcome::ok(nullptr);
    }
    if (name == "plugin:dialog|open") return run_dialog(args, false);
    if (name == "plugin:dialog|save") return run_dialog(args, true);
    if (name == "plugin:webview|set_webview_zoom") {
      auto value = json::decode<double>(*require(args, "value"));
      // Written as a negation so that NaN is refused too: NaN > 0 is false, while a test for value
      // <= 0 would let it pass.
      if (!(value > 0)) return Outcome::error("invalid args for command `" + name + "`: the zoom factor must be above 0");
      // Without a window the page zooms itself.
      if (auto* host = host_.load()) host->set_zoom(value);
      return Outcome::ok(nullptr);
    }
    if (name.rfind(kUpdaterPrefix, 0) == 0) return run_updater(name, args, page_id);
    if (name == "plugin:process|restart") {
      if (!restart_) return Outcome::error("Vellumly cannot restart itself in this mode; start it again by hand.");
      restart_();
      return Outcome::ok(nullptr);
    }
    return run_shell_plugin(context_, app_, name, args);
  } catch (const json::Error& e) {
    return Outcome::error("invalid args for command `" + name + "`: " + e.message());
  } catch (const core::CommandError& e) {
    return Outcome::error(e.value());
  }
}

// A check needs no rid; the other operations name the update by the rid in their arguments.
// Download and install failures come out of the updater as exceptions and are answered with their
// text.
Outcome ShellCore::run_updater(const std::string& name, const json::Value& args, const std::string& page_id) {
  try {
    if (name == "plugin:updater|check") return Outcome::ok(updater_.check());
    auto rid = json::decode<std::uint64_t>(*require(args, "rid"));
    if (name == "plugin:updater|install") {
      updater_.install(rid);
      return Outcome::ok(nullptr);
    }
    // Progress goes to the page's channel as {event, data} records, when it gave one.
    std::optional<std::uint64_t> channel;
    if (const json::Value* on_event = args.find("onEvent"); on_event && on_event->is_string()) {
      const std::string& text = on_event->as_string();
      // The channel is given as the prefix followed by a number, so the prefix with "7" after it
      // means channel 7. Any other text leaves channel empty and the download runs without
      // reporting progress.
      if (text.rfind(core::kChannelPrefix, 0) == 0) channel = std::stoull(text.substr(core::kChannelPrefix.size()));
    }
    PageLinkImpl link(*this, page_id);
    // Counts the messages sent so far. A download reported in two pieces sends Started as 0,
    // Progress as 1 and 2 and Finished as 3, and the end marker then carries 4.
    std::uint64_t index = 0;
    auto send = [&](Json message) {
      if (channel) link.channel_message(*channel, index++, message);
    };
    DownloadEvents events{
        .started = [&](std::optional<std::uint64_t> length) {
          send({{"event", "Started"}, {"data", {{"contentLength", length ? Json(*length) : Json(nullptr)}}}});
        },
        .progress = [&](std::uint64_t piece) { send({{"event", "Progress"}, {"data", {{"chunkLength", piece}}}}); },
        .finished = [&] { send({{"event", "Finished"}}); },
    };
    auto end = [&] {
      if (channel) link.channel_end(*channel, index);
    };
    try {
      if (name == "plugin:updater|download") updater_.download(rid, events);
      else if (name == "plugin:updater|download_and_install") updater_.download_and_install(rid, events);
      else return Outcome::error(not_allowed_text(name));
    } catch (...) {
      // A failed download ends the channel too, so the page is not left waiting for more progress;
      // the rethrow then gives the error text to the handlers below.
      end();
      throw;
    }
    end();
    return Outcome::ok(nullptr);
  } catch (const json::Error& e) {
    return Outcome::error("invalid args for command `" + name + "`: " + e.message());
  } catch (const std::exception& e) {
    return Outcome::error(std::string(e.what()));
  }
}

void ShellCore::queue_dialog_answer(Json answer) {
  std::lock_guard lock(mutex_);
  dialog_answers_.push_back(std::move(answer));
}

Outcome ShellCore::run_dialog(const json::Value& args, bool save) {
  DialogRequest request = dialog_request(args, save);
  {
    std::lock_guard lock(mutex_);
    // Queued answers are used up first, one for each dialog, whether it opens or saves. The lock
    // ends with this block, because a real dialog can stay open for long and other calls need
    // mutex_ meanwhile.
    if (!dialog_answers_.empty()) {
      Json answer = std::move(dialog_answers_.front());
      dialog_answers_.pop_front();
      return Outcome::ok(std::move(answer));
    }
  }
  auto* host = host_.load();
  if (!host) return Outcome::error(std::string(kNoDialogsText));
  return Outcome::ok(host->run_dialog(request));
}

Outcome ShellCore::run_test_plugin(const std::string& name, const json::Value& args, const std::string& page_id) {
  try {
    if (name == "plugin:vellumly-test|emit") {
      auto event = json::decode<std::string>(*require(args, "event"));
      const json::Value* payload = args.find("payload");
      // Goes through the app, unlike "plugin:event|emit", so the event takes the path of the
      // program's own events.
      app_.emit(event, payload ? payload->to_json() : Json(nullptr));
      return Outcome::ok(nullptr);
    }
    if (name == "plugin:vellumly-test|channel") {
      // Sends the given messages on a channel in the order of `order` (indices into messages),
      // or all at once with `together`, then the end marker, to exercise in-order delivery in
      // the page.
      auto channel = json::decode<std::string>(*require(args, "channel"));
      auto messages = json::decode<std::vector<json::Value>>(*require(args, "messages"));
      auto order = json::decode<std::vector<std::uint64_t>>(*require(args, "order"));
      const json::Value* together = args.find("together");
      // Text shorter than the prefix makes substr throw, and a rest that does not start with a
      // number makes stoull throw; both are answered as errors below.
      auto id = std::stoull(channel.substr(core::kChannelPrefix.size()));
      PageLinkImpl link(*this, page_id);
      if (together && together->is_bool() && together->as_bool()) {
        std::vector<Json> all;
        for (const auto& m : messages) all.push_back(m.to_json());
        link.channel_messages(id, 0, all);
      } else {
        for (auto index : order) {
          // The index sent is the message's place in messages, not its turn: order [2, 0, 1] sends
          // indexes 2, 0 and 1, followed by an end marker with 3. Indices past the end are
          // skipped.
          if (index < messages.size()) link.channel_message(id, index, messages[index].to_json());
        }
      }
      link.channel_end(id, messages.size());
      return Outcome::ok(nullptr);
    }
    if (name == "plugin:vellumly-test|dialog_answers") {
      // The next dialogs answer these, in order (a path, an array of paths, or null).
      for (const auto& answer : json::decode<std::vector<json::Value>>(*require(args, "answers"))) {
        queue_dialog_answer(answer.to_json());
      }
      return Outcome::ok(nullptr);
    }
    if (name == "plugin:vellumly-test|release") {
      const json::Value* key = args.find("key");
      // Without a string key this passes an empty one, which releases every held call.
      release_holds(key && key->is_string() ? key->as_string() : std::string());
      return Outcome::ok(nullptr);
    }
    if (name == "plugin:vellumly-test|blob") {
      // A reply of `size` bytes: raw bytes, or a JSON string when `json` is true.
      auto size = json::decode<std::size_t>(*require(args, "size"));
      const json::Value* as_json = args.find("json");
      // A size of 3 gives the string "xxx"; the raw form below gives exactly size bytes.
      if (as_json && as_json->is_bool() && as_json->as_bool()) return Outcome::ok(std::string(size, 'x'));
      return Outcome::raw(std::vector<std::uint8_t>(size, 0x5a));
    }
    return Outcome::error(not_allowed_text(name));
  } catch (const std::exception& e) {
    return Outcome::error(std::string(e.what()));
  }
}

}  // namespace vellumly::shell
