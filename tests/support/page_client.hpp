// A page's socket for tests: connects to the door's /ws as a page would (own Host and Origin),
// says hello with a token, sends calls and collects every frame the door sends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumly::testing {

class PageClient {
 public:
  using Json = nlohmann::json;
  // Binary frames (answers in bytes) arrive as {"kind":"bytes","id":N,"size":S}; a text frame
  // holding an array is that many messages, in order.

  explicit PageClient(int port, std::string origin = {});
  ~PageClient();
  PageClient(const PageClient&) = delete;
  PageClient& operator=(const PageClient&) = delete;

  // The upgrade; false (with the status in `refused_status`) when the door refused it.
  bool connect();
  int refused_status() const { return refused_status_; }
  // Sends the hello frame and waits for the door's hello; none when the socket closed instead.
  std::optional<Json> hello(const std::string& token, const std::string& page);
  void send_text(const std::string& frame);
  // The same bytes in a binary frame (how the page sends arguments it encoded in advance).
  void send_binary(const std::string& frame);
  // Sends a call and returns its id.
  std::uint64_t send_call(const std::string& cmd, const Json& args = Json::object());
  // The first frame (kept or still to come) that satisfies `match`, taken out of the queue.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<Json> answer(std::uint64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // A call and its answer frame.
  std::optional<Json> call(const std::string& cmd, const Json& args = Json::object(),
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the door closes the socket; its close reason.
  std::optional<std::string> closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every message received so far, in order (also those taken by wait_for).
  std::deque<Json> log() const;
  // The size in bytes of every frame received so far.
  std::vector<std::size_t> frame_sizes() const;

 private:
  void send_frame(const std::string& frame, bool binary);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_;
  std::string origin_;
  int refused_status_ = 0;
  std::uint64_t next_id_ = 1;
};

}  // namespace vellumly::testing
