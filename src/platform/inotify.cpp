#include "platform/inotify.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/executors.hpp"
#include "common/library_folders.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"

namespace vellumly::platform {

namespace fs = std::filesystem;

std::string about_paths(const std::vector<std::string>& paths) {
  std::string out = " about [";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : paths[i]) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

struct FsWatcher::Impl {
  ChangeFilter filter;
  std::vector<int> wds;  // one entry per registration (guarded by the hub's lock)
  // Held while the filter runs, so the destructor can wait out a report already on its way:
  // once it returns, the filter is never called again and may refer to things that die next.
  std::mutex delivering;
  std::atomic<bool> closed{false};
  std::atomic<bool> incomplete{false};
};

namespace {

constexpr std::uint32_t kMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string error_for(int err, const std::string& path) {
  std::string text = err == ENOENT ? "No path was found." : err == ENOTDIR ? "Input watch path is neither a file nor a directory." : common::os_error_text(err);
  return text + about_paths({path});
}

class Hub {
 public:
  static Hub& instance() {
    static Hub* hub = new Hub();  // lives as long as the process; its thread never ends
    return *hub;
  }

  std::string start_error() const { return start_error_; }

  bool catch_up(std::chrono::milliseconds timeout) {
    if (fd_ < 0 || wake_fd_ < 0 || on_hub_thread()) return false;
    std::unique_lock lock(sync_mutex_);
    if (!running_) return false;
    const std::uint64_t ticket = ++sync_asked_;
    const std::uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) != static_cast<ssize_t>(sizeof one) && errno != EAGAIN) return false;
    return sync_cv_.wait_for(lock, timeout, [&] { return sync_done_ >= ticket || !running_; }) && sync_done_ >= ticket;
  }

  void set_refusal(std::function<bool(const std::string&)> refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = std::move(refuse);
  }

  void overflow_next() {
    overflow_next_ = true;
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) {
      [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }
  }

  std::string add(const std::shared_ptr<FsWatcher::Impl>& impl, const std::string& folder, bool recursive,
                  std::vector<ChangeReport>* found) {
    std::lock_guard lock(mutex_);
    return add_locked(impl, folder, recursive, found, true);
  }

  void remove_all(FsWatcher::Impl* impl) {
    std::lock_guard lock(mutex_);
    for (int wd : impl->wds) {
      auto it = by_wd_.find(wd);
      if (it == by_wd_.end()) continue;
      auto& subs = it->second.subs;
      auto s = subs.find(impl);
      if (s != subs.end() && --s->second.count == 0) subs.erase(s);
      if (subs.empty()) {
        inotify_rm_watch(fd_, wd);
        by_wd_.erase(it);
      }
    }
    impl->wds.clear();
  }

 private:
  // One watcher's interest in a folder, under the spelling that watcher used for it (two
  // watchers may reach one folder through different paths, and each gets reports in its own).
  struct Sub {
    std::weak_ptr<FsWatcher::Impl> watcher;
    std::string path;
    int count = 0;
    int top = 0;  // of `count`, the registrations the watcher asked for (not found below one)
    bool recursive = false;
  };
  struct Entry {
    std::map<FsWatcher::Impl*, Sub> subs;
  };

  Hub() {
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0) {
      start_error_ = common::last_os_error();
      return;
    }
    // Wakes the thread for a catch-up; without it, catching up is refused and only reports flow.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    running_ = true;
    std::thread([this] {
      thread_id_ = std::this_thread::get_id();
      read_loop();
      std::lock_guard lock(sync_mutex_);
      running_ = false;
      sync_cv_.notify_all();
    }).detach();
  }

 public:
  bool on_hub_thread() const { return std::this_thread::get_id() == thread_id_.load(); }

 private:

  std::string add_locked(const std::shared_ptr<FsWatcher::Impl>& impl, const std::string& folder, bool recursive,
                         std::vector<ChangeReport>* found, bool top) {
    const bool refused = refuse_ && refuse_(folder);
    int wd = refused ? -1 : inotify_add_watch(fd_, folder.c_str(), kMask);
    if (wd < 0) {
      const int err = refused ? ENOSPC : errno;
      // Below the top folder, a folder that vanished or cannot be read is simply not watched;
      // one that could not be watched for want of watches or memory leaves the tree unwatched.
      if (!top && err != ENOENT && err != ENOTDIR && err != EACCES) impl->incomplete = true;
      return top ? error_for(err, folder) : std::string();
    }
    Entry& e = by_wd_[wd];
    Sub& sub = e.subs[impl.get()];
    sub.watcher = impl;
    if (sub.path.empty()) sub.path = folder;
    ++sub.count;
    if (top) ++sub.top;
    sub.recursive = sub.recursive || recursive;
    impl->wds.push_back(wd);
    if (!recursive) return {};
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      // A name that is not UTF-8 is never shown, so its changes are no one's business.
      if (!common::is_valid_utf8(it->path().filename().native())) continue;
      const std::string child = it->path().string();
      if (found) found->push_back(ChangeReport{ChangeKind::Created, ModifyKind::None, RenameMode::None, {child}});
      std::error_code tec;
      if (it->is_directory(tec) && !common::skipped_library_folder(it->path().filename().string())) {
        if (it->is_symlink(tec)) {
          impl->incomplete = true;
        } else {
          add_locked(impl, child, true, found, false);
        }
      }
    }
    return {};
  }

  struct Delivery {
    std::shared_ptr<FsWatcher::Impl> watcher;
    ChangeReport report;
  };

  void read_loop() {
    common::set_thread_name("fs-watch");
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(fds, wake_fd_ >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Which catch-up requests this round answers: those made before the queue is read empty.
      std::uint64_t asked = 0;
      if (wake_fd_ >= 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
        std::lock_guard lock(sync_mutex_);
        asked = sync_asked_;
      }
      if (overflow_next_.exchange(false)) {
        struct inotify_event ev {};
        ev.wd = -1;
        ev.mask = IN_Q_OVERFLOW;
        std::vector<Delivery> deliveries;
        {
          std::lock_guard lock(mutex_);
          classify(ev, deliveries);
        }
        deliver(deliveries);
      }
      for (;;) {
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          return;
        }
        std::vector<Delivery> deliveries;
        {
          std::lock_guard lock(mutex_);
          for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<struct inotify_event*>(p);
            p += sizeof(struct inotify_event) + ev->len;
            classify(*ev, deliveries);
          }
        }
        deliver(deliveries);
      }
      if (asked != 0) {
        std::lock_guard lock(sync_mutex_);
        sync_done_ = std::max(sync_done_, asked);
        sync_cv_.notify_all();
      }
    }
  }

  void deliver(std::vector<Delivery>& deliveries) {
    for (auto& d : deliveries) {
      std::lock_guard hold(d.watcher->delivering);
      if (!d.watcher->closed && d.watcher->filter) d.watcher->filter(d.report);
    }
  }

  void classify(const struct inotify_event& ev, std::vector<Delivery>& out) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Notifications were lost: every watcher must assume anything may have changed.
      std::map<FsWatcher::Impl*, std::shared_ptr<FsWatcher::Impl>> all;
      for (auto& [wd, e] : by_wd_) {
        for (auto& [raw, sub] : e.subs) {
          if (auto w = sub.watcher.lock()) all.emplace(raw, w);
        }
      }
      for (auto& [raw, w] : all) out.push_back({w, ChangeReport{ChangeKind::Overflow, ModifyKind::None, RenameMode::None, {}}});
      return;
    }
    auto it = by_wd_.find(ev.wd);
    if (it == by_wd_.end()) return;
    if (ev.mask & IN_IGNORED) {
      by_wd_.erase(it);
      return;
    }
    ChangeReport report;
    if (ev.mask & IN_CREATE) {
      report.kind = ChangeKind::Created;
    } else if (ev.mask & (IN_DELETE | IN_DELETE_SELF)) {
      report.kind = ChangeKind::Removed;
    } else if (ev.mask & (IN_MOVED_FROM | IN_MOVE_SELF)) {
      report.kind = ChangeKind::Modified;
      report.modify = ModifyKind::Name;
      report.rename = RenameMode::From;
    } else if (ev.mask & IN_MOVED_TO) {
      report.kind = ChangeKind::Modified;
      report.modify = ModifyKind::Name;
      report.rename = RenameMode::To;
    } else if (ev.mask & IN_MODIFY) {
      // Written in place: like the desktop original, an unspecified modification.
      report.kind = ChangeKind::Modified;
      report.modify = ModifyKind::Unspecified;
    } else if (ev.mask & IN_ATTRIB) {
      report.kind = ChangeKind::Modified;
      report.modify = ModifyKind::Metadata;
    } else {
      return;
    }
    const bool named = ev.len > 0 && ev.name[0] != '\0';
    if (named && !common::is_valid_utf8(ev.name)) return;
    const bool new_folder = named && (ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO)) &&
                            !common::skipped_library_folder(ev.name);
    // A folder moved away may have left the tree: its watches go, and a move within the tree
    // watches it again under its new name when the other half of the move arrives.
    const bool folder_left = named && (ev.mask & IN_ISDIR) && (ev.mask & IN_MOVED_FROM);

    // Copy the subscribers first: watching a new folder adds to the map.
    struct Target {
      std::shared_ptr<FsWatcher::Impl> watcher;
      std::string path;
      bool recursive;
    };
    std::vector<Target> targets;
    for (auto& [raw, sub] : it->second.subs) {
      if (auto w = sub.watcher.lock()) {
        targets.push_back({w, named ? sub.path + "/" + ev.name : sub.path, sub.recursive});
      }
    }
    for (auto& t : targets) {
      ChangeReport r = report;
      r.paths = {t.path};
      out.push_back({t.watcher, std::move(r)});
      if (t.recursive && folder_left) drop_below(t.watcher.get(), t.path);
      if (t.recursive && new_folder) {
        // Files may have been made in the new folder before its watch existed: report them.
        std::vector<ChangeReport> found;
        add_locked(t.watcher, t.path, true, &found, false);
        for (auto& f : found) out.push_back({t.watcher, std::move(f)});
      }
    }
  }

  // Ends one watcher's watches of `folder` and everything below it that it found by recursion;
  // folders it asked for by name stay.
  void drop_below(FsWatcher::Impl* impl, const std::string& folder) {
    const std::string prefix = folder + "/";
    for (auto it = by_wd_.begin(); it != by_wd_.end();) {
      auto s = it->second.subs.find(impl);
      if (s == it->second.subs.end() || (s->second.path != folder && s->second.path.rfind(prefix, 0) != 0)) {
        ++it;
        continue;
      }
      const int wd = it->first;
      const int found = s->second.count - s->second.top;
      for (int i = 0; i < found; ++i) {
        auto pos = std::find(impl->wds.begin(), impl->wds.end(), wd);
        if (pos != impl->wds.end()) impl->wds.erase(pos);
      }
      if (s->second.top > 0) {
        s->second.count = s->second.top;
        ++it;
        continue;
      }
      it->second.subs.erase(s);
      if (!it->second.subs.empty()) {
        ++it;
        continue;
      }
      inotify_rm_watch(fd_, wd);
      it = by_wd_.erase(it);
    }
  }

  int fd_ = -1;
  int wake_fd_ = -1;
  std::string start_error_;
  std::function<bool(const std::string&)> refuse_;  // guarded by mutex_
  std::atomic<bool> overflow_next_{false};
  std::mutex sync_mutex_;
  std::condition_variable sync_cv_;
  bool running_ = false;          // guarded by sync_mutex_
  std::uint64_t sync_asked_ = 0;  // guarded by sync_mutex_
  std::uint64_t sync_done_ = 0;   // guarded by sync_mutex_
  std::mutex mutex_;
  std::unordered_map<int, Entry> by_wd_;
  std::atomic<std::thread::id> thread_id_{};
};

}  // namespace

std::unique_ptr<FsWatcher> FsWatcher::create(ChangeFilter filter, std::string& error) {
  Hub& hub = Hub::instance();
  if (!hub.start_error().empty()) {
    error = hub.start_error();
    return nullptr;
  }
  auto impl = std::make_shared<Impl>();
  impl->filter = std::move(filter);
  return std::unique_ptr<FsWatcher>(new FsWatcher(std::move(impl)));
}

FsWatcher::~FsWatcher() {
  Hub& hub = Hub::instance();
  hub.remove_all(impl_.get());
  // A filter that drops its own watcher runs on the hub thread, which delivers one report at a
  // time: nothing else can be in flight, and waiting would wait on itself.
  if (hub.on_hub_thread()) {
    impl_->closed = true;
    return;
  }
  std::lock_guard wait_out(impl_->delivering);
  impl_->closed = true;
}

std::string FsWatcher::watch(const std::string& folder, bool recursive) {
  return Hub::instance().add(impl_, folder, recursive, nullptr);
}

bool FsWatcher::complete() const { return !impl_->incomplete.load(); }

bool catch_up_with_changes(std::chrono::milliseconds timeout) {
  Hub& hub = Hub::instance();
  return hub.start_error().empty() && hub.catch_up(timeout);
}

void refuse_watches_for_tests(std::function<bool(const std::string& folder)> refuse) {
  Hub::instance().set_refusal(std::move(refuse));
}

void report_overflow_for_tests() { Hub::instance().overflow_next(); }

}  // namespace vellumly::platform
