/*
 * Runs queued tasks on its own threads: SerialExecutor on one thread in posting order, WorkerPool
 * on up to max_workers_ detached threads. In both, post queues a task under mutex_, and run takes
 * it off and calls it through run_guarded with the lock released, so a task may itself post.
 * shutdown sets stopping_, which refuses later posts while queued tasks still run.
 */
#include "common/executors.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace vellumly::common {

void set_thread_name(const std::string& name) {
  // A longer name would make the call fail and leave the thread's name unchanged.
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

namespace {
// Tasks report their own failures; this only keeps a stray exception from ending the process.
void run_guarded(const std::string& thread, Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s thread panicked: %s\n", thread.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "%s thread panicked: unknown exception\n", thread.c_str());
  }
}
}  // namespace

SerialExecutor::SerialExecutor(std::string thread_name) : name_(std::move(thread_name)) {
  thread_ = std::thread([this] { run(); });
}

SerialExecutor::~SerialExecutor() { shutdown(); }

bool SerialExecutor::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void SerialExecutor::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  // A task may call shutdown on this very thread, which cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SerialExecutor::run() {
  set_thread_name(name_);
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // stopping_ alone does not end the loop: what was queued before shutdown runs first.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    run_guarded(name_, task);
  }
}

WorkerPool::WorkerPool(std::string thread_name, std::size_t max_workers, std::chrono::milliseconds idle_timeout)
    : name_(std::move(thread_name)), max_workers_(max_workers), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::post(Task task) {
  bool spawn = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    // A notified worker counts as idle until it wakes. With one idle, a first post finds 1 < 1
    // false and wakes it; a second before that finds 1 < 2 and spawns.
    if (idle_ < queue_.size() && workers_ < max_workers_) {
      ++workers_;
      spawn = true;
    }
  }
  if (spawn) {
    std::thread([this] { run(); }).detach();
  } else {
    cv_.notify_one();
  }
  return true;
}

void WorkerPool::run() {
  set_thread_name(name_);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = cv_.wait_for(lock, idle_timeout_, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woke) break;  // idle for too long
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_guarded(name_, task);
    task = nullptr;  // release captures before taking the lock again
    lock.lock();
  }
  --workers_;
  if (workers_ == 0) all_done_.notify_all();
}

// Must not be called from a pool task: its worker counts in workers_ and would wait for itself.
void WorkerPool::shutdown() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  cv_.notify_all();
  all_done_.wait(lock, [this] { return workers_ == 0; });
}

std::size_t WorkerPool::worker_count() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

}  // namespace vellumly::common
