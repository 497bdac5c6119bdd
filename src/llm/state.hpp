// The engine's shared state: the two server slots, the acceleration last set up, and the
// process-wide chat cancel counter.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace vellumly::llm {

// One running inference server. Dropping it stops its process (the group is killed, the
// process reaped and its id taken out of the registry).
struct EngineServer {
  std::optional<platform::ChildProcess> child;
  std::string api_key;
  std::filesystem::path model_path;
  std::size_t rung_index = 0;
  std::uint32_t ctx_size = 0;
  std::uint32_t parallel = 1;
  std::uint16_t port = 0;

  EngineServer() = default;
  EngineServer(EngineServer&&) noexcept = default;
  EngineServer& operator=(EngineServer&& other) noexcept;
  ~EngineServer();
};

// Stops the child (if any) and releases the record.
void drop_engine_server(std::optional<EngineServer>& server);

// A server slot. A start holds `lock` for its whole run (waiting for it is fine: commands run
// on a pool that grows); cancel and exit only try it.
struct ServerSlot {
  std::mutex lock;
  std::optional<EngineServer> server;  // under `lock`
};

// The running chat engine server.
struct LlmState : ServerSlot {};
// The running embedding engine server.
struct EmbState : ServerSlot {};

struct AccelInfo {
  std::string backend;                // "gpu" or "cpu"
  std::optional<std::string> device;  // the GPU's name on a GPU rung
};

// The acceleration the chat server was last started with.
struct AccelState {
  std::optional<AccelInfo> get() const {
    std::lock_guard lock(mutex);
    return info;
  }
  void set(AccelInfo value) {
    std::lock_guard lock(mutex);
    info = std::move(value);
  }
  mutable std::mutex mutex;
  std::optional<AccelInfo> info;
};

// Model downloads: the cancel flag of the latest download of every id (a catalogue tier or a
// custom model), and which ids are downloading now. One download per id at a time: two would
// share one part file.
struct DownloadState {
  using Flag = std::shared_ptr<std::atomic<bool>>;
  // Registers a fresh flag under `id` and marks it running; throws common::UserError
  // "This model is already downloading." (leaving the running one's flag) when it runs.
  Flag begin(const std::string& id);
  void end(const std::string& id);
  // Sets the flag registered under `id`, if any.
  void cancel(const std::string& id);
  // Sets the flags of the running downloads whose id passes `which`, and waits until they end.
  void cancel_and_await(const std::function<bool(const std::string&)>& which);

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::string, Flag> flags_;
  std::set<std::string> running_;
};

// Ends a download's run when it goes out of scope.
class DownloadRun {
 public:
  DownloadRun(DownloadState& state, const std::string& id) : state_(state), id_(id), flag_(state.begin(id)) {}
  ~DownloadRun() { state_.end(id_); }
  DownloadRun(const DownloadRun&) = delete;
  DownloadRun& operator=(const DownloadRun&) = delete;
  const std::atomic<bool>* flag() const { return flag_.get(); }

 private:
  DownloadState& state_;
  std::string id_;
  DownloadState::Flag flag_;
};

// Raised by every cancel_chat. A start compares it with the value it read when it began; waits
// sleep on `cancel_signal` so that a cancel wakes them at once.
std::atomic<std::uint64_t>& chat_cancel_generation();
void bump_chat_cancel_generation();
// Sleeps up to `interval`; true when the counter no longer equals `snapshot`.
bool wait_cancelled(std::uint64_t snapshot, std::chrono::milliseconds interval);

}  // namespace vellumly::llm
