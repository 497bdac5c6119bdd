/*
 * Runs a WebSocket client on a thread of its own and lets the test thread wait for what arrives.
 * connect does the handshake synchronously, then starts the read loop and the thread. From then on
 * the stream and the outgoing frames are handled on that thread, with sends posted to it, while
 * received messages cross over under the mutex and the condition variable wakes the waiters. A
 * call takes an id, sends its frame and waits for the message carrying the same id.
 */
#include "support/page_client.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

namespace vellumly::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct PageClient::Impl {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer in;
  // The front frame stays here until its write completes, because the write buffer only points at
  // its bytes.
  std::deque<std::pair<std::string, bool>> out;  // a frame, and whether it goes as binary
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable cv;
  // wait_for removes messages from here; `all` keeps its own copy of each for log().
  std::deque<Json> queue;
  std::deque<Json> all;
  // One entry per frame, so a batch of three messages adds one size here and three messages to the
  // queue.
  std::vector<std::size_t> frame_sizes;
  bool is_closed = false;
  std::string close_reason;

  void read() {
    ws.async_read(in, [this](beast::error_code ec, std::size_t) {
      // A read error of whatever kind counts as closed. No new read is started, which lets
      // ioc.run() finish; the reason stays empty if no close frame brought one.
      if (ec) {
        std::lock_guard lock(mutex);
        is_closed = true;
        close_reason = std::string(ws.reason().reason.c_str());
        cv.notify_all();
        return;
      }
      std::vector<Json> messages;
      std::string data = beast::buffers_to_string(in.data());
      // The buffer must be emptied, or the next frame would be appended to this one.
      in.consume(in.size());
      if (ws.got_text()) {
        // Exceptions are off: malformed text yields a discarded value, where a throw would escape
        // the thread and end the process.
        Json parsed = Json::parse(data, nullptr, false);
        // A batch: several messages in one frame, in order.
        if (parsed.is_array()) {
          for (auto& m : parsed) messages.push_back(std::move(m));
        } else {
          messages.push_back(std::move(parsed));
        }
      } else {
        std::uint64_t id = 0;
        // The first 8 bytes are the id, highest byte first: six zero bytes, then 01 02, give 258.
        // A 20-byte frame therefore reports size 12.
        for (std::size_t i = 0; i < 8 && i < data.size(); ++i) id = (id << 8) | static_cast<unsigned char>(data[i]);
        messages.push_back(Json{{"kind", "bytes"}, {"id", id}, {"size", data.size() >= 8 ? data.size() - 8 : 0}});
      }
      {
        std::lock_guard lock(mutex);
        frame_sizes.push_back(data.size());
        for (auto& message : messages) {
          queue.push_back(message);
          all.push_back(std::move(message));
        }
      }
      cv.notify_all();
      read();
    });
  }

  // Allows one write at a time, as the stream requires: each completion drops its frame and starts
  // the next. An error ends the chain.
  void write_next() {
    if (out.empty()) return;
    ws.binary(out.front().second);
    ws.async_write(net::buffer(out.front().first), [this](beast::error_code ec, std::size_t) {
      out.pop_front();
      if (!ec) write_next();
    });
  }
};

PageClient::PageClient(int port, std::string origin)
    : impl_(std::make_unique<Impl>()),
      port_(port),
      origin_(origin.empty() ? "http://127.0.0.1:" + std::to_string(port) : std::move(origin)) {}

PageClient::~PageClient() {
  // Closing on the I/O thread avoids touching the stream from two threads. The pending read then
  // fails, run() returns and join can finish. If connect failed there is no thread, and the posted
  // work is simply discarded.
  net::post(impl_->ioc, [this] {
    beast::error_code ignored;
    beast::get_lowest_layer(impl_->ws).socket().close(ignored);
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool PageClient::connect() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
  if (ec) return false;
  const std::string origin = origin_;
  impl_->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    req.set(beast::http::field::origin, origin);
  }));
  websocket::response_type res;
  impl_->ws.handshake(res, "127.0.0.1:" + std::to_string(port_), "/ws", ec);
  if (ec) {
    // Set only when the handshake fails; a failed TCP connect leaves the status at 0.
    refused_status_ = res.result_int();
    return false;
  }
  // The read has to be pending before the thread starts, since run() returns at once when it has
  // no work.
  impl_->read();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
  return true;
}

std::optional<PageClient::Json> PageClient::hello(const std::string& token, const std::string& page) {
  send_text(Json{{"kind", "hello"}, {"token", token}, {"page", page}}.dump());
  return wait_for([](const Json& m) { return m.value("kind", "") == "hello"; });
}

void PageClient::send_text(const std::string& frame) { send_frame(frame, false); }

void PageClient::send_binary(const std::string& frame) { send_frame(frame, true); }

void PageClient::send_frame(const std::string& frame, bool binary) {
  net::post(impl_->ioc, [this, frame, binary] {
    impl_->out.emplace_back(frame, binary);
    // Size 1 means no write was under way, so this one starts it. With more frames queued, the
    // running write's completion handler gets to this one.
    if (impl_->out.size() == 1) impl_->write_next();
  });
}

std::uint64_t PageClient::send_call(const std::string& cmd, const Json& args) {
  const std::uint64_t id = next_id_++;
  send_text(Json{{"kind", "call"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  return id;
}

std::optional<PageClient::Json> PageClient::wait_for(const std::function<bool(const Json&)>& match,
                                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  std::optional<Json> found;
  // Messages already queued are checked before is_closed, so a match that came in before the close
  // is still found. Those that don't match stay for later waits. `match` runs with the mutex held
  // and must not call methods of this client that lock it.
  impl_->cv.wait_for(lock, timeout, [&] {
    for (auto it = impl_->queue.begin(); it != impl_->queue.end(); ++it) {
      if (match(*it)) {
        found = std::move(*it);
        impl_->queue.erase(it);
        return true;
      }
    }
    return impl_->is_closed;
  });
  return found;
}

std::optional<PageClient::Json> PageClient::answer(std::uint64_t id, std::chrono::milliseconds timeout) {
  return wait_for(
      [id](const Json& m) {
        // A message without an id reads as 0, which matches no call because ids start at 1.
        return (m.value("kind", "") == "answer" || m.value("kind", "") == "bytes") && m.value("id", 0ull) == id;
      },
      timeout);
}

std::optional<PageClient::Json> PageClient::call(const std::string& cmd, const Json& args, std::chrono::milliseconds timeout) {
  return answer(send_call(cmd, args), timeout);
}

std::optional<std::string> PageClient::closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // None means the timeout passed; an empty string means the socket closed without a reason.
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->is_closed; })) return std::nullopt;
  return impl_->close_reason;
}

std::vector<std::size_t> PageClient::frame_sizes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frame_sizes;
}

std::deque<PageClient::Json> PageClient::log() const {
  // Returns a copy made under the lock, because the I/O thread may still be adding messages.
  std::lock_guard lock(impl_->mutex);
  return impl_->all;
}

}  // namespace vellumly::testing
