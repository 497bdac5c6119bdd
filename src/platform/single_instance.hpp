// One running instance per user. The first start holds a lock file and listens on a Unix socket
// in the runtime folder ($XDG_RUNTIME_DIR/com.tolemlabs.vellumly, mode 0700); a later start
// connects, hands over its arguments and working folder, and exits 0. Only connections from the
// same user are heard.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace vellumly::platform {

inline constexpr const char* kInstanceSocket = "instance.sock";
inline constexpr const char* kInstanceLock = "instance.lock";
// A hand-over larger than this is not a command line.
inline constexpr std::size_t kMaxHandOverBytes = 1 << 20;
// How long a later start keeps trying to reach an instance that holds the lock but is not yet
// listening, and how long it waits for the instance to confirm.
inline constexpr std::chrono::milliseconds kHandOverTimeout{5000};
inline constexpr std::chrono::milliseconds kConnectRetry{50};

struct HandOver {
  std::vector<std::string> argv;
  std::string cwd;
};

// Encoding of a hand-over on the socket (one JSON object); decode refuses anything malformed.
std::string encode_hand_over(const HandOver& h);
std::optional<HandOver> decode_hand_over(const std::string& text);

// Creates the runtime folder with mode 0700, or checks that an existing one belongs to this
// user and is closed to others. Error text on failure.
std::optional<std::string> prepare_runtime_dir(const std::filesystem::path& dir);

// The running instance's side: listens until destroyed (or released).
class InstanceServer {
 public:
  using OnHandOver = std::function<void(HandOver)>;
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Starts the listening thread; each hand-over is passed to `on_hand_over` on that thread.
  void serve(OnHandOver on_hand_over);
  // Stops listening, removes the socket and lets go of the lock (before a restart).
  void release();

 private:
  friend struct InstanceClaim;
  InstanceServer(std::filesystem::path dir, int lock_fd, int listen_fd);
  std::filesystem::path dir_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

struct HandedOver {};  // another instance took the arguments: exit 0
struct ClaimFailed {
  std::string message;
  // Another instance holds the lock but did not take the hand-over (it is frozen or ending):
  // this start must not run beside it on the same data.
  bool held_by_another = false;
};

using ClaimResult = std::variant<std::unique_ptr<InstanceServer>, HandedOver, ClaimFailed>;

struct InstanceClaim {
  // Becomes the running instance, or hands `mine` to the one that runs.
  static ClaimResult claim(const std::filesystem::path& runtime_dir, const HandOver& mine);
};

}  // namespace vellumly::platform
