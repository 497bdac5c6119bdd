#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app/settings.hpp"
#include "app/shared_states.hpp"
#include "core/app.hpp"
#include "workspace/settings.hpp"
#include "workspace/watcher_state.hpp"
#include "app/commands.hpp"
#include "support/temp_home.hpp"
#include "support/commands.hpp"

namespace vellumly::workspace {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Short quiet periods keep the tests quick; waits are bounded.
constexpr milliseconds kQuiet{200};
constexpr milliseconds kSyncQuiet{250};
constexpr milliseconds kLongQuiet{2000};
constexpr milliseconds kEventTimeout{5000};

// What the watchers send, and their quiet ticks as "idle:EVENT" and "closed:EVENT", in the order
// they happened. Shared with the watchers' threads, which may outlive the test's app.
class Recorder : public core::EventSink {
 public:
  void emit(std::string_view event, const core::Json& payload) override { add(std::string(event), payload); }
  void quiet(std::string_view event, workspace::Quiet q) {
    add((q == workspace::Quiet::Idle ? "idle:" : "closed:") + std::string(event), nullptr);
  }
  std::size_t count(const std::string& event) {
    std::lock_guard lock(mutex_);
    return count_locked(event, 0);
  }
  std::vector<core::Json> payloads(const std::string& event) {
    std::lock_guard lock(mutex_);
    std::vector<core::Json> out;
    for (auto& [e, p] : events_) {
      if (e == event) out.push_back(p);
    }
    return out;
  }
  // A place in the log: what happens later is after it.
  std::size_t mark() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // Waits until `event` has been seen `n` times and its watcher then went a whole quiet period
  // without a change (a further event would have come first); returns the count.
  std::size_t settle(const std::string& event, std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, kEventTimeout, [&] {
      std::size_t c = 0;
      for (auto& [e, p] : events_) {
        c += e == event;
        if (c > n || (c == n && e == "idle:" + event)) return true;
      }
      return false;
    });
    return count_locked(event, 0);
  }
  // Waits until the watcher of `event` went two quiet periods without a change after `from`:
  // the second began after `from`, so a change made before it would have opened a burst and
  // sent its event first. Returns how many `event`s came after `from`.
  std::size_t quiet_after(const std::string& event, std::size_t from) {
    std::unique_lock lock(mutex_);
    const bool quiet = cv_.wait_for(lock, kEventTimeout, [&] {
      std::size_t ticks = 0;
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (events_[i].first == event) return true;
        ticks += events_[i].first == "idle:" + event;
      }
      return ticks >= 2;
    });
    EXPECT_TRUE(quiet) << "the " << event << " watcher never went quiet";
    return count_locked(event, from);
  }
  // Waits until the watcher of `event` that ran at `from` has stopped.
  bool closed_after(const std::string& event, std::size_t from) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kEventTimeout, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (events_[i].first == "closed:" + event) return true;
      }
      return false;
    });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  void add(std::string name, core::Json payload) {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::move(name), std::move(payload));
    }
    cv_.notify_all();
  }
  std::size_t count_locked(const std::string& event, std::size_t from) const {
    std::size_t n = 0;
    for (std::size_t i = from; i < events_.size(); ++i) n += events_[i].first == event;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, core::Json>> events_;
};

class Watchers : public ::testing::Test {
 protected:
  testing::TempHome home;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  Recorder& events = *recorder;
  std::unique_ptr<core::App> app;
  fs::path notes;

  void SetUp() override {
    make_app(kQuiet);
    notes = fs::canonical(home.home()) / "Notes";
    fs::create_directories(notes / "sub");
  }

  void make_app(milliseconds quiet) {
    if (app) app->set_event_sink(nullptr);
    core::Settings s = app::settings_from_env();
    s.set(workspace::WatchSettings{.workspace_quiet = quiet,
                                   .sync_quiet = quiet + (kSyncQuiet - kQuiet),
                                   .buffer_quiet = quiet,
                                   .observe_quiet = [r = recorder](std::string_view e, Quiet q) { r->quiet(e, q); }});
    app = std::make_unique<core::App>(std::vector<std::string>{"vellumly"}, s);
    app::register_shared_states(app->states());
    app->set_event_sink(&events);
  }
  void TearDown() override {
    call("stop_workspace_watch", "{}");
    call("stop_sync_watch", "{}");
    app->set_event_sink(nullptr);
  }

  core::Outcome call(const std::string& name, const core::Json& args) {
    return vellumly::testing::call_command(*app, name, args);
  }
  core::Outcome call(const std::string& name, const char* args) { return call(name, core::Json::parse(args)); }

  void watch_all() {
    ASSERT_EQ(call("watch_workspace", core::Json{{"paths", {notes.string()}}}).kind, core::Outcome::Kind::Ok);
    ASSERT_EQ(call("watch_sync_roots", core::Json{{"paths", {notes.string()}}}).kind, core::Outcome::Kind::Ok);
  }

  // What an atomic save does: a temporary file in the same folder, renamed over the target.
  void atomic_save(const fs::path& target, const std::string& text) {
    fs::path tmp = target.parent_path() / ".tmp-save";
    testing::write_file(tmp, text);
    fs::rename(tmp, target);
  }
};

TEST_F(Watchers, CreateDeleteAndRenameEachGiveOneWorkspaceEvent) {
  watch_all();
  // Each change is one system call: creating and then writing a file are two changes, and a busy
  // machine may put more than the quiet period between them, which would rightly count twice.
  ASSERT_EQ(::mknod((notes / "sub" / "a.md").c_str(), S_IFREG | 0644, 0), 0);
  EXPECT_EQ(events.settle("workspace-changed", 1), 1u);
  fs::rename(notes / "sub" / "a.md", notes / "b.md");
  EXPECT_EQ(events.settle("workspace-changed", 2), 2u);
  fs::remove(notes / "b.md");
  EXPECT_EQ(events.settle("workspace-changed", 3), 3u);
  EXPECT_EQ(events.settle("sync-fs-changed", 3), 3u);
}

TEST_F(Watchers, AWriteInPlaceCountsOnlyForTheOpenFile) {
  testing::write_file(notes / "n.md", "one");
  watch_all();
  ASSERT_EQ(call("watch_buffer_path", core::Json{{"path", (notes / "n.md").string()}}).kind, core::Outcome::Kind::Ok);
  const std::size_t from = events.mark();
  {
    FILE* f = fopen((notes / "n.md").c_str(), "r+");
    ASSERT_TRUE(f);
    fputs("two", f);
    fclose(f);
  }
  EXPECT_EQ(events.settle("buffer-content-changed", 1), 1u);
  EXPECT_EQ(events.quiet_after("workspace-changed", from), 0u);
  EXPECT_EQ(events.quiet_after("sync-fs-changed", from), 0u);
}

TEST_F(Watchers, AnAtomicSaveCountsForAllThreeWithTheCanonicalPath) {
  testing::write_file(notes / "n.md", "one");
  testing::write_file(notes / "other.md", "x");
  fs::create_directory_symlink(notes, home.home() / "link");
  watch_all();
  // Asked through a link: the event names the canonical path.
  ASSERT_EQ(call("watch_buffer_path", core::Json{{"path", (home.home() / "link" / "n.md").string()}}).kind,
            core::Outcome::Kind::Ok);
  atomic_save(notes / "n.md", "two");
  EXPECT_EQ(events.settle("buffer-content-changed", 1), 1u);
  EXPECT_EQ(events.payloads("buffer-content-changed").at(0), (core::Json{{"path", (notes / "n.md").string()}}));
  EXPECT_EQ(events.settle("workspace-changed", 1), 1u);
  EXPECT_EQ(events.settle("sync-fs-changed", 1), 1u);
  // Another file in the same folder: nothing for the open one.
  events.clear();
  atomic_save(notes / "other.md", "y");
  events.settle("workspace-changed", 1);
  EXPECT_EQ(events.quiet_after("buffer-content-changed", 0), 0u);
}

TEST_F(Watchers, AFileInABrandNewFolderIsReported) {
  watch_all();
  fs::create_directories(notes / "new" / "deeper");
  EXPECT_EQ(events.settle("workspace-changed", 1), 1u);
  testing::write_file(notes / "new" / "deeper" / "x.md", "x");
  EXPECT_EQ(events.settle("workspace-changed", 2), 2u);
}

TEST_F(Watchers, UnusableEntriesAreDroppedSilently) {
  testing::write_file(notes / "file.md", "x");
  const core::Json bad = {{"paths", {"relative/path", (notes / "missing").string(), (notes / "file.md").string()}}};
  EXPECT_EQ(call("watch_workspace", bad).value, core::Json(nullptr));
  EXPECT_EQ(call("watch_sync_roots", bad).value, core::Json(nullptr));
  EXPECT_EQ(call("watch_workspace", core::Json{{"paths", core::Json::array()}}).value, core::Json(nullptr));
  // No folder to watch: no watcher at all, and the sync watcher hears nothing.
  EXPECT_FALSE(app->states().find<WatcherState>()->slot.with([](auto& w) { return w != nullptr; }));
  const std::size_t from = events.mark();
  testing::write_file(notes / "sub" / "a.md", "a");
  EXPECT_EQ(events.quiet_after("sync-fs-changed", from), 0u);
  EXPECT_EQ(events.count("workspace-changed"), 0u);
  // One good entry among bad ones is watched.
  EXPECT_EQ(call("watch_workspace", core::Json{{"paths", {(notes / "missing").string(), notes.string()}}}).value, core::Json(nullptr));
  testing::write_file(notes / "sub" / "b.md", "b");
  EXPECT_EQ(events.settle("workspace-changed", 1), 1u);
  EXPECT_EQ(call("stop_workspace_watch", "{}").value, core::Json(nullptr));
  EXPECT_EQ(call("stop_workspace_watch", "{}").value, core::Json(nullptr));
}

TEST_F(Watchers, BufferWatchesAreCountedPerFile) {
  testing::write_file(notes / "n.md", "one");
  const core::Json args = {{"path", (notes / "n.md").string()}};
  call("watch_buffer_path", args);
  call("watch_buffer_path", core::Json{{"path", (notes / "sub" / ".." / "n.md").string()}});  // same file
  call("unwatch_buffer_path", args);
  atomic_save(notes / "n.md", "two");
  EXPECT_EQ(events.settle("buffer-content-changed", 1), 1u);
  // The last release stops the file's watcher: nothing is left that could send an event.
  const std::size_t from = events.mark();
  call("unwatch_buffer_path", args);
  ASSERT_TRUE(events.closed_after("buffer-content-changed", from));
  EXPECT_TRUE(app->states().find<BufferWatchState>()->watches.with([](auto& m) { return m.empty(); }));
  atomic_save(notes / "n.md", "three");
  EXPECT_EQ(events.count("buffer-content-changed"), 1u);
}

TEST_F(Watchers, BufferWatchRefusals) {
  testing::write_file(notes / "n.md", "x");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Notes/n.md", "The buffer path must be an absolute path."},
      {(notes / "missing.md").string(), "The file does not exist."},
      {notes.string(), "The buffer path is not a file."},
  };
  for (const auto& [path, message] : cases) {
    EXPECT_EQ(call("watch_buffer_path", core::Json{{"path", path}}).value, core::Json(message)) << path;
  }
  EXPECT_EQ(call("unwatch_buffer_path", core::Json{{"path", (notes / "missing.md").string()}}).value, core::Json(nullptr));
}

TEST_F(Watchers, RearmKeepsTheOldWatchWhenTheFolderMovedAway) {
  testing::write_file(notes / "sub" / "n.md", "x");
  call("watch_buffer_path", core::Json{{"path", (notes / "sub" / "n.md").string()}});
  fs::rename(notes / "sub", notes / "moved");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call("rearm_buffer_watches", "{}").value, core::Json(nullptr));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "buffer-watch rearm: could not rebuild watcher for " + (notes / "sub" / "n.md").string() +
                     ": Could not start watching the file: No path was found. about [\"" + (notes / "sub").string() +
                     "\"]\n");
}

TEST_F(Watchers, ReplacingTheWorkspaceWatchDropsAPendingBurst) {
  // A quiet period long enough that the replacement surely comes first, however busy the machine.
  make_app(kLongQuiet);
  // The workspace watcher alone: a folder that another watcher also holds keeps its kernel watch,
  // and a change still queued there reaches the new watcher as well.
  ASSERT_EQ(call("watch_workspace", core::Json{{"paths", {notes.string()}}}).kind, core::Outcome::Kind::Ok);
  testing::write_file(notes / "a.md", "a");
  // Replaced before the quiet period ends: the old loop stops and its burst never becomes an event.
  const std::size_t from = events.mark();
  ASSERT_EQ(call("watch_workspace", core::Json{{"paths", {notes.string()}}}).kind, core::Outcome::Kind::Ok);
  ASSERT_TRUE(events.closed_after("workspace-changed", from));
  EXPECT_EQ(events.count("workspace-changed"), 0u);
}

}  // namespace
}  // namespace vellumly::workspace
