/*
 * Decides whether this start becomes the running instance or passes its command line to the one
 * that is. The file lock makes the decision, and the socket just carries the message: one JSON
 * object, ended by closing the sending side, then answered with "ok". The winner of claim() owns
 * both descriptors through InstanceServer, whose serve() thread takes hand-overs until release()
 * wakes and joins it.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/json.hpp"
#include "common/os_error.hpp"

namespace vellumly::platform {

namespace fs = std::filesystem;

namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
  // Gives up ownership, so the destructor leaves the descriptor open for its new owner.
  int release() { return std::exchange(fd, -1); }
};

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The terminating zero must fit too: with Linux's 108-byte sun_path, a path of 107 bytes passes
  // and one of 108 is refused.
  if (p.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // send may take just part of the data, so the loop goes on from `done`. MSG_NOSIGNAL turns a
    // vanished peer into an error return instead of a SIGPIPE that could end the process.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer shuts its side down, within the limit and the deadline.
std::optional<std::string> read_all(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  char buf[4096];
  // One deadline covers the whole message, so a peer sending a byte at a time cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    // Exactly 1048576 bytes still pass; one more is refused.
    if (out.size() > kMaxHandOverBytes) return std::nullopt;
  }
}

// Sends the hand-over and waits for the running instance's "ok".
bool hand_over(const fs::path& socket_path, const HandOver& mine) {
  auto addr = socket_address(socket_path);
  if (!addr) return false;
  FdCloser fd{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) return false;
  if (connect(fd.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return false;
  if (!write_all(fd.fd, encode_hand_over(mine))) return false;
  // The receiver's read_all ends at end of stream. Without this shutdown it would wait for more
  // while we wait for its answer, until a timeout.
  shutdown(fd.fd, SHUT_WR);
  auto answer = read_all(fd.fd, kHandOverTimeout);
  return answer && *answer == "ok";
}

}  // namespace

std::string encode_hand_over(const HandOver& h) {
  json::Json j;
  j["argv"] = h.argv;
  j["cwd"] = h.cwd;
  // Arguments and paths may hold bytes that are not UTF-8. The replace handler substitutes them,
  // where the default one would throw.
  return j.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

std::optional<HandOver> decode_hand_over(const std::string& text) {
  try {
    auto v = json::parse(text);
    if (!v.is_object()) return std::nullopt;
    const json::Value* argv = v.find("argv");
    const json::Value* cwd = v.find("cwd");
    // Each key must appear exactly once, so a duplicate is refused and not settled by picking one.
    // Other keys are ignored.
    if (!argv || !cwd || v.count("argv") != 1 || v.count("cwd") != 1) return std::nullopt;
    return HandOver{json::decode<std::vector<std::string>>(*argv), json::decode<std::string>(*cwd)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> prepare_runtime_dir(const fs::path& dir) {
  std::error_code ec;
  // The error is not looked at here: if the parent is still missing, mkdir fails and reports it.
  fs::create_directories(dir.parent_path(), ec);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return "cannot create " + dir.string() + ": " + common::os_error_text(errno);
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the folder's place fails the next check
  // even when it points to a folder.
  if (lstat(dir.c_str(), &st) != 0) return "cannot read " + dir.string() + ": " + common::os_error_text(errno);
  if (!S_ISDIR(st.st_mode)) return dir.string() + " is not a folder";
  if (st.st_uid != getuid()) return dir.string() + " belongs to another user";
  // Mode 0755 & 077 gives 055, so the folder is changed to 0700; a folder already at 0700 is left
  // as it is.
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
    return "cannot close " + dir.string() + " to other users: " + common::os_error_text(errno);
  }
  return std::nullopt;
}

InstanceServer::InstanceServer(fs::path dir, int lock_fd, int listen_fd)
    : dir_(std::move(dir)), lock_fd_(lock_fd), listen_fd_(listen_fd) {
  // serve() polls without a timeout, so release() needs this pipe to interrupt it.
  if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

InstanceServer::~InstanceServer() {
  release();
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

// Clients are handled one after another, and the callback runs before the next accept. It must not
// call release(), which would join the thread it is running on.
void InstanceServer::serve(OnHandOver on_hand_over) {
  thread_ = std::thread([this, on_hand_over = std::move(on_hand_over)] {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int r = poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // The wake pipe is looked at before accepting, so a stop wins over a waiting client.
      if (r < 0 || (fds[1].revents & POLLIN)) return;
      FdCloser client{accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)};
      if (client.fd < 0) continue;
      ucred peer{};
      socklen_t len = sizeof peer;
      // The kernel supplies the peer's user id, not the message. Other users are dropped without
      // an answer.
      if (getsockopt(client.fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != getuid()) continue;
      auto text = read_all(client.fd, kHandOverTimeout);
      if (!text) continue;
      auto handed = decode_hand_over(*text);
      if (!handed) continue;
      // Answered before the callback runs, so the later start need not wait for the work it
      // causes.
      write_all(client.fd, "ok");
      on_hand_over(std::move(*handed));
    }
  });
}

// The order matters: the thread is joined before its listening descriptor is closed, and the lock
// goes last. Were it freed earlier, a new instance could bind its socket and have it removed here.
// A repeated call finds nothing left to do.
void InstanceServer::release() {
  if (thread_.joinable()) {
    if (wake_[1] >= 0) {
      char c = 1;
      (void)!write(wake_[1], &c, 1);
    }
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    std::error_code ec;
    fs::remove(dir_ / kInstanceSocket, ec);
  }
  if (lock_fd_ >= 0) {
    close(lock_fd_);  // lets go of the lock
    lock_fd_ = -1;
  }
}

ClaimResult InstanceClaim::claim(const fs::path& runtime_dir, const HandOver& mine) {
  if (auto err = prepare_runtime_dir(runtime_dir)) return ClaimFailed{*err};
  const fs::path socket_path = runtime_dir / kInstanceSocket;
  const auto deadline = std::chrono::steady_clock::now() + kHandOverTimeout;
  for (;;) {
    // Opened anew on each pass and closed at its end unless the lock was won. The kernel drops the
    // lock when its holder dies, so the file's mere existence means nothing.
    FdCloser lock{open((runtime_dir / kInstanceLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (lock.fd < 0) return ClaimFailed{"cannot open the instance lock: " + common::os_error_text(errno)};
    if (flock(lock.fd, LOCK_EX | LOCK_NB) == 0) {
      // We are the running instance: a socket left by a crashed one is stale.
      unlink(socket_path.c_str());
      auto addr = socket_address(socket_path);
      if (!addr) return ClaimFailed{"the runtime folder's path is too long for a socket: " + socket_path.string()};
      FdCloser listener{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
      if (listener.fd < 0) return ClaimFailed{"cannot create the instance socket: " + common::os_error_text(errno)};
      // bind fails on an existing path, which is why the old socket was unlinked first.
      if (bind(listener.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
          listen(listener.fd, 16) != 0) {
        return ClaimFailed{"cannot listen on " + socket_path.string() + ": " + common::os_error_text(errno)};
      }
      chmod(socket_path.c_str(), 0600);
      // Ownership of both descriptors moves to the server here; on the earlier returns the closers
      // close them.
      return std::unique_ptr<InstanceServer>(new InstanceServer(runtime_dir, lock.release(), listener.release()));
    }
    if (errno != EWOULDBLOCK) return ClaimFailed{"cannot lock the instance lock: " + common::os_error_text(errno)};
    if (hand_over(socket_path, mine)) return HandedOver{};
    // The holder may be starting up (not listening yet) or ending (lock about to go).
    if (std::chrono::steady_clock::now() >= deadline) {
      return ClaimFailed{"another Vellumly is running but did not answer; close it and start again", true};
    }
    // When connecting fails at once, 5000 ms with pauses of 50 ms gives about 100 tries. The
    // deadline is tested after an attempt, so at least one is made, and one begun just before it
    // can still wait its own 5000 ms.
    std::this_thread::sleep_for(kConnectRetry);
  }
}

}  // namespace vellumly::platform
