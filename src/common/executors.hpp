// Where commands run.
//
// `SerialExecutor` is the program's "main" command thread: synchronous commands run there one
// at a time, in the order they arrive, never on a thread that serves the window or the page.
// `WorkerPool` runs asynchronous commands and blocking work (walks, hashing, SQLite, downloads);
// it grows when every worker is busy, so a command that streams for minutes never delays another,
// and idle workers go away after a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellumly::common {

using Task = std::function<void()>;

class SerialExecutor {
 public:
  explicit SerialExecutor(std::string thread_name);
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // False when the executor is shutting down (the task is dropped).
  bool post(Task task);
  // Runs what is queued, then stops the thread. Later posts are dropped.
  void shutdown();

 private:
  void run();
  std::string name_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

class WorkerPool {
 public:
  static constexpr std::size_t kMaxWorkers = 256;
  static constexpr std::chrono::seconds kIdleTimeout{30};

  explicit WorkerPool(std::string thread_name, std::size_t max_workers = kMaxWorkers,
                      std::chrono::milliseconds idle_timeout = kIdleTimeout);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the pool is shutting down (the task is dropped).
  bool post(Task task);
  // Waits for queued and running tasks to finish, then joins every worker.
  void shutdown();
  std::size_t worker_count() const;

 private:
  void run();
  std::string name_;
  std::size_t max_workers_;
  std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable all_done_;
  std::deque<Task> queue_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Names the calling thread (shown by debuggers and in /proc); cut to the kernel's 15 bytes.
void set_thread_name(const std::string& name);

}  // namespace vellumly::common
