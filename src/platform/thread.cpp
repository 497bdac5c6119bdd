/*
 * Runs a function on a new thread with a chosen stack size, waits for it, and returns failures as
 * data.
 */
#include "platform/thread.hpp"

#include <pthread.h>

#include <exception>

#include "common/os_error.hpp"

namespace vellumly::platform {

namespace {
struct Job {
  const std::function<void()>* fn;
  ThreadOutcome* outcome;
};

// An exception leaving a thread's start function would end the process, so it is turned into a
// message here.
void* trampoline(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    (*job->fn)();
  } catch (const std::exception& e) {
    job->outcome->failed = true;
    job->outcome->message = e.what();
  } catch (...) {
    job->outcome->failed = true;
    job->outcome->message = "unknown exception";
  }
  return nullptr;
}
}  // namespace

ThreadOutcome run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
  ThreadOutcome outcome;
  Job job{&fn, &outcome};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A size the system refuses, such as one below its minimum, skips the creation and is reported
  // below.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, trampoline, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    outcome.failed = true;
    outcome.message = "unable to create thread with 8MiB stack: " + common::os_error_text(rc);
    return outcome;
  }
  outcome.started = true;
  // `job`, `outcome` and `fn` are used by the thread through pointers, so this frame must not
  // return before it ends.
  pthread_join(thread, nullptr);
  return outcome;
}

}  // namespace vellumly::platform
