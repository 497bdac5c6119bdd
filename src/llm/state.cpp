/*
 * Keeps state that several threads touch: the running downloads with their cancel flags, the
 * server records that own a child process, and the process-wide chat cancel counter. Cancelling a
 * download only raises its flag; the run has to notice it, and end() then wakes whoever waits. A
 * chat cancel moves the counter, and sleepers compare it with a snapshot they took earlier.
 */
#include "llm/state.hpp"

#include "common/user_error.hpp"

#include "platform/process_group.hpp"

namespace vellumly::llm {

DownloadState::Flag DownloadState::begin(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (running_.count(id)) throw common::UserError("This model is already downloading.");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // end() leaves the old flag in the map, so each run gets a new one; a reused flag could still be
  // set from an earlier cancel.
  flags_[id] = flag;
  running_.insert(id);
  return flag;
}

void DownloadState::end(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    running_.erase(id);
  }
  ended_.notify_all();
}

void DownloadState::cancel(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (auto it = flags_.find(id); it != flags_.end()) it->second->store(true);
}

void DownloadState::cancel_and_await(const std::function<bool(const std::string&)>& which) {
  std::unique_lock lock(mutex_);
  // Runs again on each wake, so a matching download that began during the wait is flagged too.
  auto any_left = [&] {
    bool left = false;
    for (const auto& id : running_) {
      if (!which(id)) continue;
      flags_[id]->store(true);
      left = true;
    }
    return left;
  };
  ended_.wait(lock, [&] { return !any_left(); });
}

namespace {

void stop_child(std::optional<platform::ChildProcess>& child) {
  if (!child) return;
  const auto pid = static_cast<std::uint32_t>(child->pid());
  const bool owned = child->owned();
  child->kill_and_reap();
  if (owned) platform::server_pid_registry().remove(pid);
  child.reset();
}

struct CancelSignal {
  std::mutex mutex;
  std::condition_variable cv;
};

CancelSignal& cancel_signal() {
  static CancelSignal s;
  return s;
}

}  // namespace

EngineServer& EngineServer::operator=(EngineServer&& other) noexcept {
  if (this != &other) {
    stop_child(child);
    child = std::move(other.child);
    // A moved-from optional still holds a value; without this reset the destructor of `other`
    // would run stop_child on it.
    other.child.reset();
    api_key = std::move(other.api_key);
    model_path = std::move(other.model_path);
    rung_index = other.rung_index;
    ctx_size = other.ctx_size;
    parallel = other.parallel;
    port = other.port;
  }
  return *this;
}

EngineServer::~EngineServer() { stop_child(child); }

void drop_engine_server(std::optional<EngineServer>& server) { server.reset(); }

std::atomic<std::uint64_t>& chat_cancel_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

void bump_chat_cancel_generation() {
  {
    // Without the mutex the increment could fall between a sleeper's check and its sleep, and the
    // wake would be lost.
    std::lock_guard lock(cancel_signal().mutex);
    chat_cancel_generation().fetch_add(1);
  }
  cancel_signal().cv.notify_all();
}

bool wait_cancelled(std::uint64_t snapshot, std::chrono::milliseconds interval) {
  auto& s = cancel_signal();
  std::unique_lock lock(s.mutex);
  return s.cv.wait_for(lock, interval, [&] { return chat_cancel_generation().load() != snapshot; });
}

}  // namespace vellumly::llm
