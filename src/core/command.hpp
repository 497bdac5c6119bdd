// One named command call from the front end, its answer, and what a handler can reach.
//
// A handler decodes the arguments it reads by their keys, does its work and returns the answer
// (a JSON value or raw bytes) or throws CommandError with the failure value the front end sees.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/user_error.hpp"

namespace vellumly::core {

using Json = json::Json;
class App;

// The failure value of a command: a string (a sentence or a short code) or, for the few
// commands that fail with one, an object. Helpers below the handlers throw common::UserError.
class CommandError : public common::UserError {
 public:
  explicit CommandError(const std::string& text) : common::UserError(text), value_(text) {}
  explicit CommandError(const char* text) : CommandError(std::string(text)) {}
  explicit CommandError(Json value) : common::UserError(value.is_string() ? value.get<std::string>() : value.dump()), value_(std::move(value)) {}
  const Json& value() const { return value_; }

 private:
  Json value_;
};

struct Bytes {
  std::vector<std::uint8_t> data;
};

// What a handler answers on success.
using Reply = std::variant<Json, Bytes>;

// The settled answer of one call, as it goes back to the page.
struct Outcome {
  enum class Kind { Ok, Bytes, Error } kind = Kind::Ok;
  Json value;                       // Ok: the result; Error: the failure value
  std::vector<std::uint8_t> bytes;  // Bytes

  static Outcome ok(Json v) { return {Kind::Ok, std::move(v), {}}; }
  static Outcome raw(std::vector<std::uint8_t> b) { return {Kind::Bytes, nullptr, std::move(b)}; }
  static Outcome error(Json v) { return {Kind::Error, std::move(v), {}}; }
};

// The way back to the calling page for streamed data.
class PageLink {
 public:
  virtual ~PageLink() = default;
  // Sends {index, message} on the page's channel `id`; false when that page is gone.
  virtual bool channel_message(std::uint64_t id, std::uint64_t index, const Json& message) = 0;
  // Sends {index, end: true}.
  virtual void channel_end(std::uint64_t id, std::uint64_t index) = 0;
  // Sends several messages numbered from `first_index`, in order; how many reached the page. A
  // link that can carry them together (one frame for the lot) does so; the page still gets each
  // message by itself.
  virtual std::size_t channel_messages(std::uint64_t id, std::uint64_t first_index, const std::vector<Json>& messages) {
    std::size_t sent = 0;
    while (sent < messages.size() && channel_message(id, first_index + sent, messages[sent])) ++sent;
    return sent;
  }
};

// A per-call channel to the page: messages are numbered from 0 and delivered in order.
class Channel {
 public:
  Channel(std::shared_ptr<PageLink> link, std::uint64_t id) : link_(std::move(link)), id_(id) {}
  // False when the message cannot reach the page (it has gone, or there never was one): a
  // streaming command then stops its work.
  bool send(const Json& message);
  // Several messages at once, in order; how many reached the page (all of them unless it went).
  std::size_t send_all(const std::vector<Json>& messages);
  void end();
  std::uint64_t id() const { return id_; }

 private:
  std::shared_ptr<PageLink> link_;
  std::uint64_t id_;
  std::uint64_t next_index_ = 0;
  bool ended_ = false;
};

// The channel's failure text, once its page is gone.
inline constexpr std::string_view kChannelGone = "the page that opened this channel has gone";

// The text a channel argument has on the wire.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

class Call {
 public:
  Call(std::string name, json::Value args, App& app, std::shared_ptr<PageLink> page = nullptr)
      : name_(std::move(name)), args_(std::move(args)), app_(&app), page_(std::move(page)) {}

  const std::string& name() const { return name_; }
  App& app() const { return *app_; }
  const json::Value& raw_args() const { return args_; }

  // A required argument: absent (or a wrong type) rejects the call with the argument message.
  template <class T>
  T arg(std::string_view key) const {
    const json::Value* v = lookup(key);
    if (!v) throw invalid_args(key, "command " + name_ + " missing required key " + std::string(key));
    return decode_arg<T>(key, *v);
  }

  // An optional argument: absent or null is none.
  template <class T>
  std::optional<T> opt_arg(std::string_view key) const {
    const json::Value* v = lookup(key);
    if (!v || v->is_null()) return std::nullopt;
    return decode_arg<T>(key, *v);
  }

  // A channel argument (the front end's Channel object).
  Channel channel(std::string_view key) const;

  // The shared state object of type T; `field` is the handler's name for it.
  template <class T>
  T& state(std::string_view field) const;

  CommandError invalid_args(std::string_view key, const std::string& description) const {
    return CommandError("invalid args `" + std::string(key) + "` for command `" + name_ + "`: " + description);
  }

 private:
  const json::Value* lookup(std::string_view key) const;

  template <class T>
  T decode_arg(std::string_view key, const json::Value& v) const {
    try {
      return json::decode<T>(v);
    } catch (const json::Error& e) {
      // Arguments arrive as a value, not as text: their faults carry no position.
      throw invalid_args(key, e.message());
    }
  }

  std::string name_;
  json::Value args_;
  App* app_;
  std::shared_ptr<PageLink> page_;
};

using Handler = Reply (*)(Call&);

}  // namespace vellumly::core
