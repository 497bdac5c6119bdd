/*
 * Implements a call's argument lookup and its numbered message stream to the page. Call::channel
 * turns a text argument into a Channel, whose sends and end mark draw on one counter, so the page
 * sees one sequence.
 */
#include "core/command.hpp"

#include <charconv>

#include "common/utf8.hpp"

namespace vellumly::core {

bool Channel::send(const Json& message) {
  if (ended_ || !link_) return false;
  return link_->channel_message(id_, next_index_++, message);
}

// The whole range is reserved up front, even if fewer messages arrive: three messages after index
// 2 take 2 to 4, and the next starts at 5.
std::size_t Channel::send_all(const std::vector<Json>& messages) {
  if (ended_ || !link_ || messages.empty()) return 0;
  const std::uint64_t first = next_index_;
  next_index_ += messages.size();
  return link_->channel_messages(id_, first, messages);
}

void Channel::end() {
  if (ended_ || !link_) return;
  ended_ = true;
  link_->channel_end(id_, next_index_++);
}

// Scans on after a match so that a repeated key is refused instead of one value silently winning.
const json::Value* Call::lookup(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& m : args_.as_object()) {
    if (m.key != key) continue;
    if (found) throw invalid_args(key, "duplicate field `" + std::string(key) + "`");
    found = &m.value;
  }
  return found;
}

Channel Call::channel(std::string_view key) const {
  auto text = arg<std::string>(key);
  std::string_view rest(text);
  std::uint64_t id = 0;
  bool ok = rest.substr(0, kChannelPrefix.size()) == kChannelPrefix;
  if (ok) {
    rest.remove_prefix(kChannelPrefix.size());
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    // The number must use up the rest of the text: "__CHANNEL__:7" gives 7, "__CHANNEL__:7x" is
    // refused.
    ok = ec == std::errc() && p == rest.data() + rest.size() && !rest.empty();
  }
  if (!ok) throw invalid_args(key, "invalid channel value `" + common::cap_echo(text) + "`, expected a string in the `__CHANNEL__:ID` format");
  return Channel(page_, id);
}

}  // namespace vellumly::core
