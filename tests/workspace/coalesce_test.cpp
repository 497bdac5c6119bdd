/*
 * Checks the loop that turns a burst of changes into one event after a quiet period, and the
 * filters that decide which change reports matter to which watcher. The loop runs on a scripted
 * source that moves its own clock, so events fall on exact times that can be written in a table.
 * The three filters are tried on the same reports, which puts their differences side by side.
 */
#include "workspace/coalesce.hpp"

#include <gtest/gtest.h>

#include "platform/inotify.hpp"
#include "workspace/buffer_watch.hpp"
#include "workspace/watcher.hpp"

namespace vellumly::workspace {
namespace {

using ms = std::chrono::milliseconds;

// A source with a clock of its own: items arrive at scripted times, then it may close.
struct ScriptedSource {
  // Must be in ascending order, because next_index only moves forward and looks at one arrival at
  // a time.
  std::vector<long> arrivals;  // ms
  std::optional<long> closes_at;
  long now_ms = 0;
  std::size_t next_index = 0;

  // Has just the addition the loop needs to turn "now" and the quiet period into a deadline.
  struct TimePoint {
    long at;
    TimePoint operator+(std::chrono::milliseconds d) const { return {at + static_cast<long>(d.count())}; }
  };
  TimePoint now() const { return {now_ms}; }

  // Waiting without a deadline uses the largest long, which also stands for "no more items" and
  // "does not close". A script therefore needs a close time: with nothing left and no close, the
  // three would be equal and this would return Item.
  Wait next() { return next_until({std::numeric_limits<long>::max()}); }
  Wait next_until(TimePoint deadline) {
    long item = next_index < arrivals.size() ? arrivals[next_index] : std::numeric_limits<long>::max();
    long close = closes_at.value_or(std::numeric_limits<long>::max());
    // On a tie the item wins, over both the deadline and the close.
    if (item <= deadline.at && item <= close) {
      // An item that was due before the present time is taken now; the clock does not run
      // backwards.
      now_ms = std::max(now_ms, item);
      ++next_index;
      return Wait::Item;
    }
    if (close <= deadline.at) {
      now_ms = std::max(now_ms, close);
      return Wait::Closed;
    }
    now_ms = deadline.at;
    return Wait::Timeout;
  }
};

TEST(CoalescingLoop, EmitsOncePerBurstAfterTheQuietPeriod) {
  struct Case {
    std::string name;
    std::vector<long> arrivals;
    std::optional<long> closes_at;
    std::vector<long> emits;
  };
  std::vector<long> steady;
  // Arrivals 300 ms apart keep restarting the 400 ms period, so the one event comes at 3000 + 400
  // = 3400.
  for (long t = 0; t <= 3000; t += 300) steady.push_back(t);
  // An event is due 400 ms after the last arrival of a burst: 0, 100, 250 gives 650. Closing at
  // 300 comes before the 500 at which the burst 0, 100 would have been reported, so nothing is
  // emitted.
  const std::vector<Case> cases = {
      {"one change", {0}, 10000, {400}},
      {"a burst", {0, 100, 250}, 10000, {650}},
      {"a steady stream postpones it", steady, 10000, {3400}},
      {"two bursts", {0, 50, 1000}, 10000, {450, 1400}},
      {"closing drops a pending burst", {0, 100}, 300, {}},
      {"closing after the event", {0}, 500, {400}},
      {"nothing happens", {}, 10000, {}},
  };
  for (const auto& c : cases) {
    ScriptedSource source{c.arrivals, c.closes_at};
    std::vector<long> emits;
    coalesce(source, ms(400), [&] { emits.push_back(source.now_ms); });
    EXPECT_EQ(emits, c.emits) << c.name;
  }
}

// With an observer the loop also says when a whole quiet period passed with no burst open and
// when it stopped: what a waiter needs to know that no event is still coming.
TEST(CoalescingLoop, AnObserverHearsIdlePeriodsAndTheEnd) {
  struct Case {
    std::string name;
    std::vector<long> arrivals;
    long closes_at;
    std::vector<std::string> log;
  };
  // A new period starts after each event or idle tick. A change at 100 gives the event at 500 and
  // idle at 900; the next tick would be at 1300, but the source closes at 1200.
  const std::vector<Case> cases = {
      {"nothing happens", {}, 1000, {"idle 400", "idle 800", "closed 1000"}},
      {"one change, then quiet", {100}, 1200, {"event 500", "idle 900", "closed 1200"}},
      // The second change restarts the period, and no idle tick comes while the burst is open.
      {"a change inside the first period", {0, 300}, 1200, {"event 700", "idle 1100", "closed 1200"}},
      {"closing drops the open burst", {0, 100}, 300, {"closed 300"}},
      {"two bursts", {0, 1000}, 1500, {"event 400", "idle 800", "event 1400", "closed 1500"}},
  };
  for (const auto& c : cases) {
    ScriptedSource source{c.arrivals, c.closes_at};
    std::vector<std::string> log;
    coalesce(
        source, ms(400), [&] { log.push_back("event " + std::to_string(source.now_ms)); },
        [&](Quiet q) { log.push_back((q == Quiet::Idle ? "idle " : "closed ") + std::to_string(source.now_ms)); });
    EXPECT_EQ(log, c.log) << c.name;
  }
}

TEST(ChangeFilters, PassWhatEachWatcherCaresAbout) {
  using platform::ChangeKind;
  using platform::ChangeReport;
  using platform::ModifyKind;
  using platform::RenameMode;
  const std::string file = "/home/a/Notes/n.md";
  struct Case {
    std::string name;
    ChangeReport report;
    bool workspace, sync, buffer;
  };
  // Writes split the watchers: the buffer filter takes both unspecified and data changes to its
  // file, sync takes data alone, and the workspace neither. For a rename the buffer filter asks
  // whether its file is the destination, which is the second path when both are given. Paths are
  // matched by components, so doubled and trailing slashes do not matter. An overflow carries no
  // paths and has to pass everywhere, since nobody can tell what was lost.
  const std::vector<Case> cases = {
      {"created", {ChangeKind::Created, ModifyKind::None, RenameMode::None, {file}}, true, true, false},
      {"removed", {ChangeKind::Removed, ModifyKind::None, RenameMode::None, {file}}, true, true, false},
      {"written in place", {ChangeKind::Modified, ModifyKind::Unspecified, RenameMode::None, {file}}, false, false, true},
      {"content data", {ChangeKind::Modified, ModifyKind::Data, RenameMode::None, {file}}, false, true, true},
      {"another file written", {ChangeKind::Modified, ModifyKind::Unspecified, RenameMode::None, {"/home/a/Notes/m.md"}}, false, false, false},
      {"metadata", {ChangeKind::Modified, ModifyKind::Metadata, RenameMode::None, {file}}, false, false, false},
      {"renamed onto it", {ChangeKind::Modified, ModifyKind::Name, RenameMode::To, {file}}, true, true, true},
      {"renamed away", {ChangeKind::Modified, ModifyKind::Name, RenameMode::From, {file}}, true, true, false},
      {"renamed both", {ChangeKind::Modified, ModifyKind::Name, RenameMode::Both, {"/home/a/Notes/.tmp1", file}}, true, true, true},
      {"renamed both, other target", {ChangeKind::Modified, ModifyKind::Name, RenameMode::Both, {file, "/home/a/x.md"}}, true, true, false},
      {"same file, other spelling", {ChangeKind::Modified, ModifyKind::Unspecified, RenameMode::None, {"/home//a/Notes/n.md/"}}, false, false, true},
      {"accessed", {ChangeKind::Accessed, ModifyKind::None, RenameMode::None, {file}}, false, false, false},
      {"queue overflow", {ChangeKind::Overflow, ModifyKind::None, RenameMode::None, {}}, true, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(workspace_event_filter(c.report), c.workspace) << c.name;
    EXPECT_EQ(sync_event_filter(c.report), c.sync) << c.name;
    EXPECT_EQ(buffer_event_filter(c.report, file), c.buffer) << c.name;
  }
}

TEST(ChangeFilters, FacilityErrorsNameTheirPaths) {
  // Without the C++ escaping, the second entry reads "C:\\b \"q\"": backslashes and quotes inside
  // a path are escaped, so the end of each path stays clear in the list. The text begins with a
  // space so that it can follow a message directly.
  EXPECT_EQ(platform::about_paths({"/a", "C:\\b \"q\""}), " about [\"/a\", \"C:\\\\b \\\"q\\\"\"]");
}

}  // namespace
}  // namespace vellumly::workspace
