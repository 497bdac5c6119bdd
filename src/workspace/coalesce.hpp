// Merging a burst of changes into one event: after the first change, wait until no change has
// come for a quiet period, then emit once. Every change restarts the quiet period; there is no
// upper bound, so a steady stream postpones the event until it pauses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vellumly::workspace {

using Clock = std::chrono::steady_clock;

enum class Wait { Item, Timeout, Closed };

// An unbounded channel of empty signals with one receiver. It is closed when its last sender
// goes away.
class SignalChannel {
 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<SignalChannel> ch) : ch_(std::move(ch)) {}
    ~Sender() { ch_->close(); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    void send() { ch_->push(); }

   private:
    std::shared_ptr<SignalChannel> ch_;
  };

  // Waits with no time limit: Item or Closed.
  Wait next();
  // Waits until the deadline: Item, Timeout or Closed (an item already queued wins).
  Wait next_until(Clock::time_point deadline);
  Clock::time_point now() const { return Clock::now(); }

  void push();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t pending_ = 0;
  bool closed_ = false;
};

// A new channel and its one sender.
std::pair<std::shared_ptr<SignalChannel>, std::shared_ptr<SignalChannel::Sender>> make_signal_channel();

// What a loop says besides its events, for whoever must know that nothing more is coming: Idle
// after every whole quiet period without a change while no burst is open, Closed when it ends
// (a burst open then is dropped).
enum class Quiet { Idle, Closed };
using QuietObserver = std::function<void(Quiet)>;

// The loop itself, over any source with next(), next_until(deadline) and now() (tests drive it
// with a scripted source and a clock of their own). Returns when the source closes; a burst still
// being coalesced then is dropped without an event.
template <class Source, class Duration>
void coalesce(Source& source, Duration quiet, const std::function<void()>& emit, const QuietObserver& observe = {}) {
  for (;;) {
    // Without an observer nobody needs the idle ticks: wait without a deadline.
    const Wait first = observe ? source.next_until(source.now() + quiet) : source.next();
    if (first == Wait::Timeout) {
      observe(Quiet::Idle);
      continue;
    }
    if (first == Wait::Closed) {
      if (observe) observe(Quiet::Closed);
      return;
    }
    auto deadline = source.now() + quiet;
    for (;;) {
      Wait w = source.next_until(deadline);
      if (w == Wait::Closed) {
        if (observe) observe(Quiet::Closed);
        return;
      }
      if (w == Wait::Item) {
        deadline = source.now() + quiet;
        continue;
      }
      emit();
      break;
    }
  }
}

// Starts a thread running the loop on `channel`, emitting through `emit`.
void start_coalescing_thread(std::shared_ptr<SignalChannel> channel, std::chrono::milliseconds quiet,
                             std::function<void()> emit, const char* thread_name, QuietObserver observe = {});

}  // namespace vellumly::workspace
