/*
 * Serves the front end over HTTP on a loopback port and passes the page's calls to the core, from
 * POST requests or from a WebSocket. bind must succeed before run, which drives the I/O context on
 * several threads until stop. Each accepted socket has a strand of its own: an HttpSession loops
 * there from waiting through reading, checking and answering back to waiting, and an upgrade moves
 * its stream into a PageSocket. Pending handlers hold the shared pointers that keep both kinds
 * alive, while the registry holds weak ones. Other threads reach a connection through posts to its
 * strand, atomics and the socket's locked output queue.
 */
#include "shell/browser_door.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "common/os_error.hpp"
#include "shell/acl.hpp"
#include "shell/asset_scope.hpp"
#include "shell/mime.hpp"

namespace vellumly::shell {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Spreads users over kDefaultPortSpan consecutive ports from kDefaultPortBase, so that two users
// of one machine usually get different ones. User ids that differ by a multiple of the span share
// a port.
int default_port() { return kDefaultPortBase + static_cast<int>(getuid() % kDefaultPortSpan); }

// Turns 32 random bytes into 64 hexadecimal digits; the array's last character is the terminating
// zero that ends the conversion to a string. sodium_init may be called again, since it returns 1
// when the library is already set up and a negative value only on failure. The constructor makes
// the asset key here too.
std::string new_launch_token() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// Answers nothing for a malformed escape rather than passing it through. A "+" stays a "+", since
// this decodes paths and not form data.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie within the text: in "a%4" the sign is at 1 and 1 + 2 reaches the size
    // 3, so it is refused, while "%41" passes with 0 + 2 and gives "A".
    if (i + 2 >= text.size()) return std::nullopt;
    unsigned value = 0;
    // Parsing may stop early without an error, as in "%4g", where one digit is read; the end
    // pointer is compared as well for that reason.
    auto [p, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // A NUL would cut a path or a name short further down.
    if (ec != std::errc() || p != text.data() + i + 3 || value == 0) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

namespace {

// A number of plain digits that exceeds 64 bits still counts as well formed: the result is true,
// overflow is set and out keeps its old value. The callers then treat it as larger than the size
// of the file. The digit test comes first because from_chars would accept leading digits followed
// by other text.
bool parse_number(std::string_view text, std::uint64_t& out, bool& overflow) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  overflow = ec == std::errc::result_out_of_range;
  return overflow || (ec == std::errc() && p == text.data() + text.size());
}

}  // namespace

// Both ends of the result are inclusive. For a size of 1000, "bytes=200-299" gives 200 to 299,
// "bytes=900-" and "bytes=-100" both give 900 to 999, and "bytes=1000-" is unsatisfiable. A
// default ByteRange means the header is ignored, which is the answer to another unit or a
// malformed range.
ByteRange parse_byte_range(std::string_view header, std::uint64_t size) {
  using Kind = ByteRange::Kind;
  constexpr std::string_view unit = "bytes=";
  if (header.substr(0, unit.size()) != unit) return {};
  std::string_view spec = header.substr(unit.size());
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  // Several ranges would let one small request ask for the file many times over: the whole
  // file is the answer instead.
  if (spec.find(',') != std::string_view::npos) return {};
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  // Splits at the first dash, so a further dash stays in b and fails the digit test: "1-2-3" is
  // ignored.
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  std::uint64_t first = 0, last = 0;
  bool first_overflow = false, last_overflow = false;
  if (a.empty()) {  // the last n bytes
    if (!parse_number(b, last, last_overflow)) return {};
    if (last == 0 && !last_overflow) return {Kind::Unsatisfiable};
    // An empty file has no last byte to send, and size - 1 below would wrap around.
    if (size == 0) return {Kind::Unsatisfiable};
    // Asking for more bytes than there are means the whole file: "bytes=-5000" of 1000 bytes gives
    // 0 to 999.
    if (last_overflow || last >= size) return {Kind::Part, 0, size - 1};
    return {Kind::Part, size - last, size - 1};
  }
  if (!parse_number(a, first, first_overflow)) return {};
  if (!b.empty()) {
    if (!parse_number(b, last, last_overflow)) return {};
    // An overflowed bound still holds 0 here, so it is left out of the comparison; otherwise "5-"
    // followed by a huge number would look reversed.
    if (!first_overflow && !last_overflow && last < first) return {};  // malformed: ignored
  }
  // With a size of 0 this is true for any start, so the subtraction in the next line needs a file
  // of at least one byte and has it.
  if (first_overflow || first >= size) return {Kind::Unsatisfiable};
  if (b.empty() || last_overflow || last >= size) last = size - 1;
  return {Kind::Part, first, last};
}

namespace {

using Clock = std::chrono::steady_clock;

// sodium_memcmp takes the same time wherever the first difference lies, so the time taken does not
// tell how much of a guess was right. It reads the same number of bytes from both sides, hence the
// length test first.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Shared by page, file, call and error answers and by the WebSocket handshake; a template because
// their body types differ. The type header stops browsers from guessing another content type, and
// the resource policy keeps pages of other origins from embedding what the door sends. An answer
// built without it lacks these protections.
template <class Message>
void common_headers(Message& m) {
  m.set("X-Content-Type-Options", "nosniff");
  m.set("Referrer-Policy", "no-referrer");
  m.set("Cross-Origin-Resource-Policy", "same-origin");
  m.set(http::field::cache_control, "no-store");
}

// Every open connection, so the door can shed the oldest idle one when full and close all at exit.
class Connection {
 public:
  // Waiting makes a connection a candidate for shedding in Registry::admit; Working and Page
  // exempt it. A new route that takes time must therefore leave Waiting before it starts.
  enum class State { Waiting, Working, Page };
  virtual ~Connection() = default;
  // Closes the connection from any thread.
  virtual void shed() = 0;

  // Also restarts the time by which the registry ranks candidates, even when the state stays the
  // same. The connection's strand writes these values while other connections' threads read them
  // under the registry's lock, so they are atomic.
  void set_state(State s) {
    state_.store(s);
    since_.store(Clock::now().time_since_epoch().count());
  }
  State state() const { return state_.load(); }
  Clock::rep since() const { return since_.load(); }
  // Set once a connection has been chosen for closing or has handed its stream on. It then no
  // longer counts towards the cap and is not chosen a second time, although its object may live on
  // until its last handler has run.
  std::atomic<bool> shedding{false};
  // A page's socket that has not said hello yet.
  std::atomic<bool> greeting{false};

 private:
  std::atomic<State> state_{State::Waiting};
  std::atomic<Clock::rep> since_{Clock::now().time_since_epoch().count()};
};

// Tracks connections without owning them: a finished one leaves an expired weak pointer, which the
// next walk in admit removes. Victims are picked and marked under the lock but shed after it is
// released, through a shared pointer that keeps them alive until then.
class Registry {
 public:
  // False when the new connection must be refused: full, and nothing idle to shed.
  bool admit(const std::shared_ptr<Connection>& fresh, std::size_t cap) {
    std::shared_ptr<Connection> victim;
    {
      std::lock_guard lock(mutex_);
      std::size_t open = 0;
      for (auto it = all_.begin(); it != all_.end();) {
        auto c = it->lock();
        if (!c) {
          it = all_.erase(it);
          continue;
        }
        if (!c->shedding) {
          ++open;
          // Idle: between requests, or trickling a request head, or a socket that has not
          // shown the token yet. Calls being served and the page's socket are never shed.
          if (c->state() == Connection::State::Waiting && (!victim || c->since() < victim->since())) victim = c;
        }
        ++it;
      }
      // The new connection is not in the list yet. With a cap of 3 and 3 open, the longest-waiting
      // one is marked and the new one takes its place; with 2 open, the candidate found on the
      // walk is let go again. A refused connection is not stored, so it closes when its caller
      // drops it.
      if (open >= cap) {
        if (!victim) return false;
        victim->shedding = true;
      } else {
        victim.reset();
      }
      all_.push_back(fresh);
    }
    if (victim) victim->shed();
    return true;
  }

  // Before a stranger socket joins: when `cap` strangers already wait for their hello, the
  // oldest of them is closed.
  void make_room_for_greeting(std::size_t cap) {
    // The joining socket is not counted, as it has not been admitted yet: with a cap of 4 and 4
    // waiting, one goes and the new one makes 4 again. This limit is separate from the cap in
    // admit, so sockets without a token cannot use up all the places.
    std::shared_ptr<Connection> victim;
    {
      std::lock_guard lock(mutex_);
      std::size_t greeting = 0;
      for (auto& w : all_) {
        auto c = w.lock();
        if (!c || c->shedding || !c->greeting) continue;
        ++greeting;
        if (!victim || c->since() < victim->since()) victim = c;
      }
      if (greeting < cap || !victim) return;
      victim->shedding = true;
    }
    victim->shed();
  }

  void shed_all() {
    // Collects strong pointers first, so that no connection disappears between the walk and its
    // shed call.
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mutex_);
      for (auto& w : all_) {
        if (auto c = w.lock()) open.push_back(std::move(c));
      }
    }
    for (auto& c : open) c->shed();
  }

 private:
  std::mutex mutex_;
  std::list<std::weak_ptr<Connection>> all_;
};

}  // namespace

// What all connections of one door share. The constructor and bind fill in the token, the asset
// key, the host and the origin before run starts any thread, which is why the sessions read them
// without a lock. A change to these values while the door runs would need one.
struct BrowserDoor::Impl {
  Impl(ShellCore& c, DoorLimits l) : core(c), limits(l) {}

  ShellCore& core;
  DoorLimits limits;
  net::io_context ioc{static_cast<int>(kDoorThreads)};
  std::optional<tcp::acceptor> acceptor;
  Registry registry;
  std::string host;        // "127.0.0.1:PORT"
  std::string own_origin;  // "http://127.0.0.1:PORT"
  std::string token;
  std::string asset_key;

  // Guards stop_requested and the starting of threads, so that run and stop cannot overlap
  // half-way.
  std::mutex mutex;
  bool stop_requested = false;
  std::vector<std::thread> threads;

  void accept();
};

namespace {

using Impl = BrowserDoor::Impl;

// A page's socket. Frames are JSON text (calls, answers, events, channel messages) or binary:
// from the door, an answer in bytes (the call id as 8 bytes, big-endian, then the bytes); from
// the page, a call whose JSON comes as UTF-8 bytes.
class PageSocket : public Connection, public std::enable_shared_from_this<PageSocket> {
 public:
  // The timers take the stream's executor, which is the connection's strand, so their handlers do
  // not run at the same time as those of reads and writes.
  PageSocket(Impl& door, beast::tcp_stream&& stream)
      : door_(door), ws_(std::move(stream)), hello_timer_(ws_.get_executor()), write_timer_(ws_.get_executor()) {}

  void start(http::request<http::string_body> request) {
    set_state(State::Waiting);
    // The handshake has a deadline, but an open socket may stay silent for as long as it likes: a
    // page with nothing to say is not idle in the sense of HTTP. The call to expires_never takes
    // away the request deadline that HttpSession left on the stream, which would otherwise end the
    // socket.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = door_.limits.request_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) { common_headers(res); }));
    // The limit before the token is shown; hello puts the limit for calls in its place.
    ws_.read_message_max(door_.limits.max_hello_message);
    ws_.auto_fragment(false);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

  // Posted, because close_now touches the stream and the timers, which belong to the strand.
  void shed() override {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->close_now(); });
  }

  // Any thread: queues one frame for the page.
  void send(std::string data, bool binary) {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      pending_bytes_ += data.size();
      // The sum includes the frame being written, not just the queue, so a page stuck on one large
      // frame reaches the limit too.
      if (pending_bytes_ > door_.limits.max_pending_output) {
        // A page that reads nothing cannot grow the program: it is dropped.
        closing_ = true;
        out_.clear();
        net::post(ws_.get_executor(), [self = shared_from_this()] { self->close_now(); });
        return;
      }
      out_.push_back({std::move(data), binary});
      // At most one write chain runs at a time, as the stream allows a single write in flight.
      // Whoever finds writing_ false starts the chain; later senders just leave their frame in the
      // queue for it.
      if (writing_) return;
      writing_ = true;
    }
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->write_next(); });
  }

  void send_answer(std::uint64_t id, core::Outcome outcome) {
    using Kind = core::Outcome::Kind;
    if (outcome.kind == Kind::Bytes) {
      std::string frame(8 + outcome.bytes.size(), '\0');
      // Highest byte first: call id 258 becomes six zero bytes, then 1 and 2.
      for (int i = 0; i < 8; ++i) frame[i] = static_cast<char>((id >> (56 - 8 * i)) & 0xff);
      std::copy(outcome.bytes.begin(), outcome.bytes.end(), frame.begin() + 8);
      return send(std::move(frame), true);
    }
    const char* key = outcome.kind == Kind::Ok ? "ok" : "error";
    // The replace handler puts a substitute character where a value holds malformed UTF-8. The
    // strict handler would throw, and the call would stay without an answer.
    std::string text = R"({"kind":"answer","id":)" + std::to_string(id) + ",\"" + key + "\":" +
                       outcome.value.dump(-1, ' ', false, core::Json::error_handler_t::replace) + "}";
    send(std::move(text), false);
  }

 private:
  struct Frame {
    std::string data;
    bool binary;
  };

  void on_accept(beast::error_code ec) {
    if (ec) return finish();
    hello_timer_.expires_after(door_.limits.socket_hello_timeout);
    hello_timer_.async_wait([self = shared_from_this()](beast::error_code e) {
      // Cancelling the timer does not recall a handler that is already queued, so the stream is
      // tested as well: a hello that arrived just in time keeps its socket.
      if (!e && !self->stream_) self->close_now();
    });
    read();
  }

  void read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return finish();
    // A binary frame holds the same JSON as a text frame, in UTF-8: the page sends in bytes what
    // its workers encoded, which spares its own thread converting a large string. The reader
    // refuses malformed UTF-8 either way. It reads the message where the socket put it, whole
    // in one buffer, instead of a copy.
    const auto data = in_.cdata();
    json::Value message;
    try {
      message = json::parse(std::string_view(static_cast<const char*>(data.data()), data.size()));
    } catch (const json::Error&) {
      in_.consume(in_.size());
      return refuse("a frame is not JSON");
    }
    in_.consume(in_.size());
    if (!message.is_object()) return refuse("a frame is not an object");
    // An attached stream is the sign that the hello was accepted. Before it a frame must be a
    // hello, afterwards it must be a call, so a second hello is refused. Both refusals return
    // without starting another read.
    if (!stream_) {
      if (!hello(message)) return;
    } else if (!call(std::move(message))) {
      return;
    }
    read();
  }

  // The first frame: {"kind":"hello","token":T,"page":ID}.
  bool hello(const json::Value& message) {
    const json::Value* kind = message.find("kind");
    const json::Value* token = message.find("token");
    const json::Value* page = message.find("page");
    if (!kind || !kind->is_string() || kind->as_string() != "hello" || !token || !token->is_string() || !page ||
        !page->is_string() || page->as_string().empty() || page->as_string().size() > kMaxPageIdLength) {
      refuse("the first frame must be the page's hello");
      return false;
    }
    if (!same_secret(token->as_string(), door_.token)) {
      refuse("Open the address that Vellumly printed when it started.");
      return false;
    }
    // The steps up to the attachment happen once the token has matched. The socket stops counting
    // as a greeting, may send larger messages, and in state Page can no longer be shed to make
    // room.
    hello_timer_.cancel();
    greeting = false;
    ws_.read_message_max(door_.limits.max_socket_message);
    page_id_ = page->as_string();
    set_state(State::Page);
    stream_ = door_.core.attach_page(page_id_);
    // The sink is kept by the stream and the stream by this socket, so a strong pointer here would
    // form a cycle and neither would be freed.
    std::weak_ptr<PageSocket> weak = shared_from_this();
    stream_->set_sink(
        [weak](std::string line) {
          if (auto self = weak.lock()) self->send(std::move(line), false);
        },
        [weak] {
          if (auto self = weak.lock()) self->close_after_output();
        });
    return true;
  }

  // {"kind":"call","id":N,"cmd":NAME,"args":{...}}
  bool call(json::Value message) {
    const json::Value* kind = message.find("kind");
    const json::Value* id = message.find("id");
    const json::Value* cmd = message.find("cmd");
    if (!kind || !kind->is_string() || kind->as_string() != "call" || !id || !id->is_uint() || !cmd ||
        !cmd->is_string()) {
      refuse("a frame is not a call");
      return false;
    }
    // The id and the name are copied out before the arguments are moved from the message. The id
    // travels with the answer, which lets the page match answers that arrive in another order than
    // their calls.
    const std::uint64_t call_id = id->as_uint();
    std::string name = cmd->as_string();
    // The frame is ours: its arguments move on to the command without another copy, which for
    // a batch of notes is most of the frame.
    json::Value* args_value = message.find("args");
    // Absent and null arguments both become an empty object, so a command is handed an object in
    // either case.
    json::Value args = args_value && !args_value->is_null() ? std::move(*args_value) : json::Value(json::Object{});
    std::weak_ptr<PageSocket> weak = shared_from_this();
    door_.core.invoke(std::move(name), std::move(args), page_id_, kMainWindowLabel, [weak, call_id](core::Outcome o) {
      // A page that is gone (replaced, closed) drops its answers.
      if (auto self = weak.lock()) self->send_answer(call_id, std::move(o));
    });
    return true;
  }

  void refuse(std::string reason) {
    {
      std::lock_guard lock(mutex_);
      // closing_ is tested and set in one locked step, so refuse and start_close cannot both begin
      // a closing handshake. Frames still queued are dropped here, unlike in close_after_output.
      if (closing_) return;
      closing_ = true;
      out_.clear();
    }
    websocket::close_reason why(websocket::close_code::policy_error, reason.substr(0, kMaxCloseReason));
    beast::get_lowest_layer(ws_).expires_after(door_.limits.send_timeout);
    ws_.async_close(why, [self = shared_from_this()](beast::error_code) { self->finish(); });
  }

  // One step of the write chain: takes a frame or batch, writes it and calls itself from the
  // completion handler until the queue is empty. Runs on the strand.
  void write_next() {
    bool close = false;
    {
      std::lock_guard lock(mutex_);
      // The empty test and the reset of writing_ share the lock with send. A frame queued before
      // it is taken here, and one queued after it finds writing_ false and starts a new chain, so
      // none is left behind.
      if (out_.empty()) {
        writing_ = false;
        close = close_when_empty_;
      } else {
        take_batch();
      }
    }
    if (!writing_frame_) {
      if (close) start_close();
      return;
    }
    ws_.binary(current_.binary);
    // The write's deadline has a timer of its own. The stream's expiry would also reach a read
    // that was not pending when it was set and that the reset after the write cannot touch
    // while it is pending: from then on every read of the socket carried that deadline, and the
    // page lost its connection that long after a burst of calls, however busy it was since.
    const std::uint64_t serial = ++write_serial_;
    // Without an attached stream the general send time-out applies; an accepted page has its own.
    write_timer_.expires_after(stream_ ? door_.limits.page_send_timeout : door_.limits.send_timeout);
    write_timer_.async_wait([weak = weak_from_this(), serial](beast::error_code e) {
      auto self = weak.lock();
      // An expiry can already be queued when its write completes. The handler below raises the
      // serial, so a late expiry does not close the socket during the next frame.
      if (e || !self || serial != self->write_serial_ || !self->writing_frame_) return;
      self->close_now();
    });
    ws_.async_write(net::buffer(current_.data), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      ++self->write_serial_;
      self->write_timer_.cancel();
      self->writing_frame_ = false;
      if (ec) return self->close_now();
      {
        std::lock_guard lock(self->mutex_);
        // The bytes stay counted until the write is over. The minimum keeps the unsigned count
        // from wrapping below zero.
        self->pending_bytes_ -= std::min(self->pending_bytes_, self->current_bytes_);
      }
      self->write_next();
    });
  }

  // Under mutex_: moves the next frame out of the queue into current_. Text messages that piled
  // up while the last frame was being written go together, as one JSON array in one frame: a
  // streamed reply of many small messages then costs the page one frame per batch instead of
  // one per message. A lone message still goes at once and as it is. A queued array (messages
  // the core sent together) joins the batch as its elements.
  void take_batch() {
    Frame& first = out_.front();
    current_bytes_ = first.data.size();
    std::size_t count = 1;
    // The size of the batch with its two brackets; each further frame adds its length and a comma.
    // Frames of 10, 20 and 30 bytes under a limit of 40 go 12, then 33, and the third would make
    // 64, so two are joined. A first frame above the limit still goes, alone.
    std::size_t joined = first.data.size() + 2;
    if (!first.binary) {
      while (count < out_.size() && !out_[count].binary &&
             joined + out_[count].data.size() + 1 <= door_.limits.max_batch_bytes) {
        joined += out_[count].data.size() + 1;
        ++count;
      }
    }
    writing_frame_ = true;
    // A binary frame arrives here as well, since it is not joined with others. After the move and
    // the pop, first must not be used.
    if (count == 1) {
      current_ = std::move(first);
      out_.pop_front();
      return;
    }
    current_.binary = false;
    current_.data.clear();
    current_.data.reserve(joined);
    current_.data += '[';
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) {
        current_.data += ',';
        // The first frame's length was counted above. Brackets and commas stay out of the count
        // because send did not add them: 10 and 20 bytes take 30 off pending_bytes_, although 33
        // are written.
        current_bytes_ += out_.front().data.size();
      }
      const std::string& data = out_.front().data;
      if (data.front() == '[') {
        // Leaves out the outer brackets, so "[a,b]" joins as "a,b" and the page sees one flat
        // list.
        current_.data.append(data, 1, data.size() - 2);
      } else {
        current_.data += data;
      }
      out_.pop_front();
    }
    current_.data += ']';
  }

  // The page's stream ended (replaced, or the program ends): what is queued goes out, then
  // the socket closes.
  void close_after_output() {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      bool idle;
      {
        std::lock_guard lock(self->mutex_);
        self->close_when_empty_ = true;
        // While a write chain runs, it sees close_when_empty_ at its end and closes the socket
        // itself. With no chain there is nobody to notice, so the close starts here.
        idle = !self->writing_;
      }
      if (idle) self->start_close();
    });
  }

  void start_close() {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      closing_ = true;
    }
    beast::get_lowest_layer(ws_).expires_after(door_.limits.send_timeout);
    ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) { self->finish(); });
  }

  // Ends the socket without a closing handshake, for a page that is too slow, over its limit or
  // being shed. Closing the stream makes pending reads and writes complete with an error, and
  // their handlers then release the object. current_ is left alone because a write may still refer
  // to it. May run more than once.
  void close_now() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      out_.clear();
    }
    hello_timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    finish();
  }

  // The common end of all paths, which may reach it several times: a failed read often follows
  // close_now. The exchange empties stream_, so the page is detached from the core once.
  void finish() {
    hello_timer_.cancel();
    write_timer_.cancel();
    if (auto stream = std::exchange(stream_, nullptr)) door_.core.detach_page(stream);
  }

  static constexpr std::size_t kMaxPageIdLength = 128;
  // A WebSocket control frame carries at most 125 bytes, two of which are the close code, leaving
  // 123 for the reason.
  static constexpr std::size_t kMaxCloseReason = 120;

  Impl& door_;
  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer hello_timer_;
  // The deadline of the frame being written; write_serial_ tells a late expiry from the current one.
  net::steady_timer write_timer_;
  std::uint64_t write_serial_ = 0;
  beast::flat_buffer in_;
  std::string page_id_;
  std::shared_ptr<PageStream> stream_;

  // The frame being written; only the write chain touches it.
  Frame current_;
  std::size_t current_bytes_ = 0;  // what it took off pending_bytes_
  bool writing_frame_ = false;

  std::mutex mutex_;  // guards what follows
  std::deque<Frame> out_;
  // Bytes accepted by send and not yet written, including the frame under way.
  std::size_t pending_bytes_ = 0;
  // True from the send that starts a write chain until write_next finds the queue empty.
  bool writing_ = false;
  // Once true it stays true, and send drops what it is given.
  bool closing_ = false;
  bool close_when_empty_ = false;
};

// One HTTP connection: requests one after another (keep-alive), each checked, routed and
// answered; an upgrade to /ws hands the connection to a PageSocket.
class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Impl& door, tcp::socket&& socket) : door_(door), stream_(std::move(socket)), buffer_(kMaxBuffered) {}

  // The accept handler does not run on this socket's strand, so the first step is dispatched
  // there; the later handlers follow on the same strand.
  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->wait(); });
  }

  // Closing the stream makes the pending operation fail, and its handler then ends the session
  // through close.
  void shed() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->stream_.close();
    });
  }

 private:
  using Request = http::request<http::string_body>;

  // Waits for the first byte of the next request.
  void wait() {
    set_state(State::Waiting);
    // A client may send its next request before it has the last answer. Those bytes are in the
    // buffer already, and waiting for more could stall until the idle time-out.
    if (buffer_.size() > 0) return read_head();
    stream_.expires_after(door_.limits.idle_timeout);
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->read_head();
    });
  }

  void read_head() {
    // A Beast parser serves a single message, so each request gets a new one, with its limits set
    // before reading begins.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(door_.limits.max_header_bytes));
    parser_->body_limit(door_.limits.max_call_body);
    // The whole request must arrive within the request time-out from its first byte.
    stream_.expires_after(door_.limits.request_timeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_head(ec);
    });
  }

  void on_head(beast::error_code ec) {
    // Exceeded limits get their own status. A time-out or a peer that has gone is closed without
    // an answer, and what remains is a malformed head, answered with 400.
    if (ec == http::error::header_limit) return fail(http::status::request_header_fields_too_large, "Headers too large");
    if (ec == http::error::body_limit) return fail(http::status::payload_too_large, "Body too large");
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset) {
      return close();
    }
    if (ec) return fail(http::status::bad_request, "Bad request");
    auto& req = parser_->get();
    // Runs ahead of routing, so the handlers below can rely on the right host and on single,
    // consistent length headers.
    if (auto problem = check(req)) return fail(problem->first, problem->second);

    const std::string_view target(req.target().data(), req.target().size());
    // Routing ignores the query; without a "?" the search gives npos and the whole target is the
    // path. A request for the socket path that is no upgrade falls through to the embedded files.
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == kSocketPath && websocket::is_upgrade(req)) return upgrade();
    if (req.method() == http::verb::post && path.substr(0, kCallPrefix.size()) == kCallPrefix) return read_call();
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return fail(http::status::method_not_allowed, "Method not allowed");
    }
    // Pages and files take no body.
    if (!parser_->is_done()) return fail(http::status::payload_too_large, "A request for a file takes no body");
    if (path.substr(0, kAssetPrefix.size()) == kAssetPrefix) return serve_asset(path.substr(kAssetPrefix.size()));
    serve_front_end(path);
  }

  // Smuggling forms, duplicates that let two readers see two requests, a foreign host or origin.
  std::optional<std::pair<http::status, std::string>> check(const Request& req) const {
    std::size_t fields = 0;
    for (auto it = req.begin(); it != req.end(); ++it) ++fields;
    if (fields > door_.limits.max_header_fields) {
      return std::pair{http::status::request_header_fields_too_large, std::string("Too many headers")};
    }
    for (auto field : {http::field::host, http::field::origin, http::field::content_length,
                       http::field::transfer_encoding, http::field::authorization, http::field::sec_websocket_key}) {
      if (req.count(field) > 1) return std::pair{http::status::bad_request, std::string("Bad request: a repeated header")};
    }
    if (req.count("Sec-Fetch-Site") > 1) return std::pair{http::status::bad_request, std::string("Bad request: a repeated header")};
    if (req.count(http::field::content_length) && req.count(http::field::transfer_encoding)) {
      return std::pair{http::status::bad_request, std::string("Bad request: both a length and a transfer coding")};
    }
    if (req.count(http::field::content_length)) {
      // Only plain digits: a list such as "2, 2" is read differently by different readers.
      const auto length = req[http::field::content_length];
      if (length.empty() || length.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::pair{http::status::bad_request, std::string("Bad request: a malformed length")};
      }
    }
    if (req.count(http::field::transfer_encoding) && !beast::iequals(req[http::field::transfer_encoding], "chunked")) {
      return std::pair{http::status::bad_request, std::string("Bad request: unknown transfer coding")};
    }
    // An exact comparison with address and port, so another name that resolves to this machine is
    // refused, localhost included. A missing Host reads as empty text and fails too.
    if (req[http::field::host] != door_.host) return std::pair{http::status::forbidden, std::string("Forbidden: unknown host")};
    // A missing Origin passes, since browsers leave it out of ordinary page loads; upgrade is
    // stricter and demands it.
    if (req.count(http::field::origin) && req[http::field::origin] != door_.own_origin) {
      return std::pair{http::status::forbidden, std::string("Forbidden: foreign origin")};
    }
    if (req.count("Sec-Fetch-Site")) {
      auto site = req["Sec-Fetch-Site"];
      // Browsers send "none" for an address the user opened directly, as with the launch address.
      if (site != "same-origin" && site != "none") {
        return std::pair{http::status::forbidden, std::string("Forbidden: cross-site request")};
      }
    }
    return std::nullopt;
  }

  void upgrade() {
    auto& req = parser_->get();
    // A socket carries calls: only the page of this very origin may open one.
    if (req.method() != http::verb::get || !parser_->is_done() || req[http::field::origin] != door_.own_origin) {
      return fail(http::status::forbidden, "Forbidden: a socket needs the page's own origin");
    }
    // From here the stream belongs to the PageSocket. A refused admission can therefore only
    // return: this session has nothing left to answer on, and the connection closes with the last
    // reference to the socket.
    auto socket = std::make_shared<PageSocket>(door_, std::move(stream_));
    socket->greeting = true;
    door_.registry.make_room_for_greeting(door_.limits.max_greeting_sockets);
    // The socket takes this connection's place in the registry.
    if (!door_.registry.admit(socket, door_.limits.max_connections + 1)) return;
    // Takes this session out of the count. Until now it and the socket stood for the same
    // connection, hence the cap raised by one above.
    shedding = true;
    socket->start(parser_->release());
  }

  void read_call() {
    auto& req = parser_->get();
    const auto auth = req[http::field::authorization];
    constexpr std::string_view bearer = "Bearer ";
    // Checked from the head alone, so a caller without the token is turned away before its body is
    // read.
    if (auth.size() <= bearer.size() || auth.substr(0, bearer.size()) != bearer ||
        !same_secret(std::string_view(auth.data() + bearer.size(), auth.size() - bearer.size()), door_.token)) {
      return fail(http::status::forbidden, "Forbidden: send the launch token as a bearer token.");
    }
    // Refuses a declared length before the client is told to go on. A chunked body declares none
    // and meets the parser's limit in read_body instead.
    if (auto length = parser_->content_length(); length && *length > door_.limits.max_call_body) {
      return fail(http::status::payload_too_large, "Body too large");
    }
    // Such a client holds its body back until it gets this interim answer, so reading at once
    // would leave both sides waiting. The handler captures the response because the write refers
    // to it.
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      return http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->read_body();
      });
    }
    read_body();
  }

  void read_body() {
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit) return self->fail(http::status::payload_too_large, "Body too large");
      if (ec) return self->close();
      self->run_call();
    });
  }

  void run_call() {
    auto& req = parser_->get();
    const std::string_view target(req.target().data(), req.target().size());
    auto name = percent_decode(target.substr(kCallPrefix.size()));
    if (!name) return fail(http::status::bad_request, "Bad request: a malformed escape in the command name");
    // Protects the session from being shed while the command runs. The deadline goes as well,
    // since a command may take longer than a request is allowed to; write sets a new one for the
    // answer.
    set_state(State::Working);
    stream_.expires_never();
    const bool keep_alive = req.keep_alive();
    const unsigned version = req.version();
    std::string body = std::move(req.body());
    // The call holds the session: nothing else does while the command runs.
    auto self = shared_from_this();
    // Calls over HTTP belong to no page, hence the empty page id. The result is posted to the
    // strand, so the stream is used there whichever thread the command finishes on.
    door_.core.invoke(*name, body, "", kMainWindowLabel, [self, keep_alive, version](core::Outcome outcome) {
      net::post(self->stream_.get_executor(), [self, keep_alive, version, outcome = std::move(outcome)]() mutable {
        self->answer_call(std::move(outcome), keep_alive, version);
      });
    });
  }

  // A failed command is a 400 with its error value as JSON, while fail answers in plain text; a
  // client can tell by the content type whether the command or the door refused.
  void answer_call(core::Outcome outcome, bool keep_alive, unsigned version) {
    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, version);
    common_headers(*res);
    switch (outcome.kind) {
      case core::Outcome::Kind::Ok:
        res->set(http::field::content_type, "application/json");
        res->body() = outcome.value.dump(-1, ' ', false, core::Json::error_handler_t::replace);
        break;
      case core::Outcome::Kind::Bytes:
        res->set(http::field::content_type, "application/octet-stream");
        res->body().assign(outcome.bytes.begin(), outcome.bytes.end());
        break;
      case core::Outcome::Kind::Error:
        res->result(http::status::bad_request);
        res->set(http::field::content_type, "application/json");
        res->body() = outcome.value.dump(-1, ' ', false, core::Json::error_handler_t::replace);
        break;
    }
    res->keep_alive(keep_alive);
    res->prepare_payload();
    write(res, !keep_alive);
  }

  void serve_front_end(std::string_view path) {
    auto decoded = percent_decode(path);
    if (!decoded) return fail(http::status::bad_request, "Bad request: a malformed escape");
    std::string file = *decoded == "/" ? "/index.html" : *decoded;
    const auto& assets = *door_.core.context().assets;
    const AssetRecord* record = assets.find(file);
    // The request was read in full, so the connection can stay open after this error.
    if (!record) return fail(http::status::not_found, "Not found", false);
    auto bytes = assets.read(*record);
    if (!bytes) return fail(http::status::internal_server_error, "The program's own files are damaged; reinstall Vellumly.", false);
    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, parser_->get().version());
    common_headers(*res);
    res->set(http::field::content_type, record->mime);
    if (file.size() > 5 && file.compare(file.size() - 5, 5, ".html") == 0) {
      res->set("Content-Security-Policy", door_.core.context().page_policy(file));
    }
    const bool head = parser_->get().method() == http::verb::head;
    res->body() = std::move(*bytes);
    // Sets the length from the full body before a HEAD answer drops it, so that HEAD reports the
    // same length as GET.
    res->prepare_payload();
    if (head) res->body().clear();
    res->keep_alive(parser_->get().keep_alive());
    write(res, !res->keep_alive(), head);
  }

  // /asset/<asset key>/<path percent-encoded as one segment>
  void serve_asset(std::string_view rest) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || !same_secret(rest.substr(0, slash), door_.asset_key)) {
      return fail(http::status::forbidden, "Forbidden: this file address is out of date", false);
    }
    // The slashes of the path are escaped too: "%2Fhome%2Fa%2Fx.png" becomes "/home/a/x.png", the
    // absolute form that resolve_asset demands.
    auto requested = percent_decode(rest.substr(slash + 1));
    if (!requested) return fail(http::status::bad_request, "Bad request: a malformed escape", false);
    auto resolution = resolve_asset(*requested, door_.core.app().settings().home_dir, door_.core.app().data_dir());
    if (resolution.verdict == AssetVerdict::Missing) return fail(http::status::not_found, "Not found", false);
    if (resolution.verdict != AssetVerdict::Allowed) return fail(http::status::forbidden, "Forbidden: outside the asset scope", false);
    int fd = ::open(resolution.path.c_str(), O_RDONLY | O_CLOEXEC);
    // Type and size are read from the open descriptor, so they describe the very file that will be
    // sent, even if the path has come to name another one since it was resolved.
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      return fail(http::status::not_found, "Not found", false);
    }
    // From here the session owns the descriptor, and close_file must release it on each way out.
    file_fd_ = fd;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    auto& req = parser_->get();
    ByteRange range;
    if (req.count(http::field::range)) range = parse_byte_range(req[http::field::range], size);
    auto res = std::make_shared<http::response<http::empty_body>>(http::status::ok, req.version());
    common_headers(*res);
    res->set(http::field::accept_ranges, "bytes");
    if (range.kind == ByteRange::Kind::Unsatisfiable) {
      close_file();
      res->result(http::status::range_not_satisfiable);
      // Tells the client the real size, so that it can ask again with a range that fits.
      res->set(http::field::content_range, "bytes */" + std::to_string(size));
      res->content_length(0);
      res->keep_alive(req.keep_alive());
      return write(res, !req.keep_alive());
    }
    res->set(http::field::content_type, mime_for(resolution.path.filename().string()));
    std::uint64_t first = 0, last = size ? size - 1 : 0;
    if (range.kind == ByteRange::Kind::Part) {
      res->result(http::status::partial_content);
      first = range.first;
      last = range.last;
      res->set(http::field::content_range,
               "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    }
    // An empty file is a case of its own, because last - first + 1 would give 1 for it. The range
    // 200 to 299 gives 100.
    const std::uint64_t length = size == 0 ? 0 : last - first + 1;
    res->content_length(length);
    res->keep_alive(req.keep_alive());
    file_offset_ = first;
    // HEAD announces the real length but has nothing left to send, so send_file_part goes straight
    // on to the end.
    file_remaining_ = req.method() == http::verb::head ? 0 : length;
    keep_alive_ = req.keep_alive();
    set_state(State::Working);
    stream_.expires_after(door_.limits.send_timeout);
    // The serializer must outlive the write: the session keeps both.
    header_ = res;
    serializer_ = std::make_shared<http::response_serializer<http::empty_body>>(*header_);
    // Splitting makes the serializer stop after the head; send_file_part writes the contents to
    // the stream itself.
    serializer_->split(true);
    http::async_write_header(stream_, *serializer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->send_file_part();
    });
  }

  // Sends one part and is called again when that part is written, so one chunk is in memory at a
  // time. A file of 150000 bytes goes as 65536, 65536 and 18928. With nothing remaining it closes
  // the file, then waits for the next request or closes the connection.
  void send_file_part() {
    if (file_remaining_ == 0) {
      close_file();
      if (!keep_alive_) return close();
      return wait();
    }
    chunk_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(file_remaining_, kFileChunk)));
    ssize_t got = ::pread(file_fd_, chunk_.data(), chunk_.size(), static_cast<off_t>(file_offset_));
    if (got <= 0) return close();  // the file shrank: the length sent can no longer be kept
    // Advances by what was read, so a short read just makes the next part start earlier.
    file_offset_ += static_cast<std::uint64_t>(got);
    file_remaining_ -= static_cast<std::uint64_t>(got);
    // Each part gets a fresh deadline: a large file may take long in all, provided that the client
    // keeps reading.
    stream_.expires_after(door_.limits.send_timeout);
    net::async_write(stream_, net::buffer(chunk_.data(), static_cast<std::size_t>(got)),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->close();
                       self->send_file_part();
                     });
  }

  // May be called repeatedly, because the descriptor is marked as gone after the first time.
  void close_file() {
    if (file_fd_ >= 0) ::close(file_fd_);
    file_fd_ = -1;
  }

  // An answer in plain text; after a fault the connection closes, since the rest of the request
  // may still be on the way.
  void fail(http::status status, std::string text, bool close_after = true) {
    const unsigned version = parser_ ? parser_->get().version() : 11;
    auto res = std::make_shared<http::response<http::string_body>>(status, version);
    common_headers(*res);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->body() = std::move(text) + "\n";
    // A client that did not ask for keep-alive gets the connection closed even where the caller
    // would keep it.
    if (!close_after && parser_ && !parser_->get().keep_alive()) close_after = true;
    res->keep_alive(!close_after);
    res->prepare_payload();
    write(res, close_after);
  }

  // Sends an answer and then returns to wait, or closes after an error or on request. The handlers
  // capture the response, and for HEAD the serializer too, because the write refers to both until
  // it completes.
  template <class Body>
  void write(const std::shared_ptr<http::response<Body>>& res, bool close_after, bool head = false) {
    set_state(State::Working);
    stream_.expires_after(door_.limits.send_timeout);
    if (head) {
      auto sr = std::make_shared<http::response_serializer<Body>>(*res);
      return http::async_write_header(stream_, *sr, [self = shared_from_this(), res, sr, close_after](beast::error_code ec, std::size_t) {
        if (ec || close_after) return self->close();
        self->wait();
      });
    }
    http::async_write(stream_, *res, [self = shared_from_this(), res, close_after](beast::error_code ec, std::size_t) {
      if (ec || close_after) return self->close();
      self->wait();
    });
  }

  // Also releases a file whose sending was cut short. Ending the sending side first tells the
  // client that no more data follows.
  void close() {
    close_file();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  static constexpr std::size_t kReadChunk = 4096;
  static constexpr std::size_t kMaxBuffered = 64 * 1024;
  static constexpr std::uint64_t kFileChunk = 64 * 1024;

  Impl& door_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // A local file being sent.
  int file_fd_ = -1;
  // The next byte to read from the file; file_remaining_ counts what is still owed of the
  // announced length.
  std::uint64_t file_offset_ = 0;
  std::uint64_t file_remaining_ = 0;
  bool keep_alive_ = false;
  std::string chunk_;
  // The serializer refers to this response, so the two are replaced together, in this order.
  std::shared_ptr<http::response<http::empty_body>> header_;
  std::shared_ptr<http::response_serializer<http::empty_body>> serializer_;

 public:
  // Covers a session dropped in the middle of a file, when its pending handlers are destroyed
  // without being run.
  ~HttpSession() override { close_file(); }
};

}  // namespace

// Accepts one connection and then calls itself for the next. An aborted wait or a closed acceptor
// ends the loop; another error skips that connection only. The strand made here is the one on
// which all the connection's later work runs.
void BrowserDoor::Impl::accept() {
  acceptor->async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
    if (!ec) {
      // Small answers go out at once instead of waiting to be merged. A failure here is ignored,
      // as the connection works without the option.
      socket.set_option(tcp::no_delay(true), ec);
      auto session = std::make_shared<HttpSession>(*this, std::move(socket));
      if (registry.admit(session, limits.max_connections)) session->start();
    }
    accept();
  });
}

// The asset key is new for each door, so file addresses from an earlier run stop working. It is
// separate from the launch token because it appears in addresses, where the token would open the
// calls as well.
BrowserDoor::BrowserDoor(ShellCore& core, std::string token, DoorLimits limits)
    : impl_(std::make_unique<Impl>(core, limits)), core_(core), token_(std::move(token)), asset_key_(new_launch_token()) {
  impl_->token = token_;
  impl_->asset_key = asset_key_;
}

// The threads use impl_, so they must end before it goes. The thread that called run is not among
// them: run must have returned by then, and the door must not be destroyed from one of its own
// threads.
BrowserDoor::~BrowserDoor() {
  stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

// Has the real port once bind has succeeded.
std::string BrowserDoor::origin() const { return std::string("http://") + kLoopbackHost + ":" + std::to_string(port_); }

// The token stands after the "#", a part that browsers keep to themselves and do not send in the
// request.
std::string BrowserDoor::launch_url() const { return origin() + "/#token=" + token_; }

bool BrowserDoor::bind(int port, std::string& error) {
  auto& acceptor = impl_->acceptor.emplace(impl_->ioc);
  // Each step below runs only if those before it succeeded, so ec holds the first failure for the
  // message.
  beast::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address(kLoopbackHost), static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  // No SO_REUSEPORT: a second program must not be able to share the door's port.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) {
    error = port == 0 ? "could not listen on a free port of " + std::string(kLoopbackHost)
                      : "could not listen on " + std::string(kLoopbackHost) + ":" + std::to_string(port) + " (" +
                            common::os_error_text(ec.value()) +
                            "). Another program, or another Vellumly, is using that port; start with --port N to "
                            "choose another.";
    // Without an acceptor run returns at once, and bind can be tried again with another port.
    impl_->acceptor.reset();
    return false;
  }
  // Port 0 lets the system choose, so the number is read back. The host, the origins and the
  // launch address depend on it, and the core gets them before run accepts the first request.
  port_ = acceptor.local_endpoint().port();
  impl_->host = std::string(kLoopbackHost) + ":" + std::to_string(port_);
  impl_->own_origin = origin();
  DoorOrigins origins{origin(), origin(), "ws://" + impl_->host};
  core_.set_origins(origins);
  core_.set_asset_key(asset_key_);
  return true;
}

void BrowserDoor::run() {
  {
    std::lock_guard lock(impl_->mutex);
    // A stop that came before run wins, and the door does not start.
    if (impl_->stop_requested || !impl_->acceptor) return;
    // Must precede the ioc.run calls, which return at once when the context has no work. The count
    // below starts at 1 because the calling thread serves as one: with 4 door threads, 3 are
    // added.
    impl_->accept();
    for (std::size_t i = 1; i < kDoorThreads; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
  }
  impl_->ioc.run();
}

// The first call does the work and later ones return, so the destructor can call it again. It does
// not wait for the threads; the destructor joins them.
void BrowserDoor::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stop_requested) return;
    impl_->stop_requested = true;
  }
  core_.close_pages();
  // The bare pointer holds because the destructor joins the threads before impl_ is freed.
  net::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ignored;
    if (impl->acceptor) impl->acceptor->close(ignored);
  });
  impl_->registry.shed_all();
  // Makes ioc.run return on its threads although operations may still be pending. Handlers that
  // did not run are destroyed with the context and release their connections then.
  impl_->ioc.stop();
}

}  // namespace vellumly::shell
