// The page's one database, in the application data folder, opened through "plugin:sql|load"
// (which brings its schema up to date), then used with "plugin:sql|execute" and
// "plugin:sql|select". No other database can be named, and a statement can never reach another
// database file (ATTACH and DETACH are refused). The application says which database it is.
//
// Statements come from the page and may never end (a recursive query), so they run on the
// plugin's own workers, never on the door, and a progress handler interrupts one that runs past
// the time limit, whose page was replaced, or that is running when the program ends.
//
// Each source of statements in the page (the chat, the saved versions; named by the call's
// "source") has its own connection and worker: its statements run in call order, and a runaway
// statement of one source holds up only that source. The database is in WAL mode, so readers and
// one writer of different sources run side by side.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/command.hpp"
#include "common/executors.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"

namespace vellumly::shell {

// The one database the page may open.
struct SqlDatabase {
  std::string url;   // the name the page loads it by
  std::string file;  // its file name in the data folder
  // Brings a freshly opened connection's schema up to date; throws to fail the load.
  std::function<void(common::Database&)> migrate;
};

// How long one statement may run before it is interrupted.
inline constexpr std::chrono::milliseconds kStatementTimeLimit{30000};
// What a statement answers when it was interrupted (SQLite's own text after the plugin's prefix).
inline constexpr std::string_view kInterruptedText = "error returned from database: interrupted";
// What the rows of one select may hold, counted as their values' bytes and a share for each value
// and row: a statement that returns rows without end stops here instead of growing the program.
inline constexpr std::size_t kMaxSelectBytes = 64u << 20;
inline constexpr std::size_t kSelectValueOverhead = 32;
inline constexpr std::string_view kResultTooLargeText =
    "error returned from database: the result is larger than 64 MiB; select fewer rows or columns";
// How many virtual-machine steps pass between two looks at the limits.
inline constexpr int kProgressSteps = 1000;
// How many sources get a connection of their own; calls of further sources, and calls that name
// none, share the default one. A source's name is at most this long (a longer one is the default).
inline constexpr std::size_t kMaxSqlSources = 8;
inline constexpr std::size_t kMaxSqlSourceName = 64;
// How long a connection waits for another one's write to end before its own write fails.
inline constexpr int kSqlBusyTimeoutMs = 5000;

class SqlPlugin {
 public:
  // `data_dir`: where the database lives; none when no home folder exists.
  SqlPlugin(std::optional<std::filesystem::path> data_dir, SqlDatabase database,
            std::chrono::milliseconds time_limit = kStatementTimeLimit, std::size_t max_select_bytes = kMaxSelectBytes);
  ~SqlPlugin();
  SqlPlugin(const SqlPlugin&) = delete;
  SqlPlugin& operator=(const SqlPlugin&) = delete;

  enum class Op { Load, Execute, Select };
  // Runs one operation on its source's worker, in that source's call order; `done` is called
  // there, exactly once.
  void run(Op op, json::Value args, std::string page_id, std::function<void(core::Outcome)> done);
  // Tells whether a page is still the live one; statements of a page that is gone do not start.
  void set_page_check(std::function<bool(const std::string&)> is_live) { page_live_ = std::move(is_live); }
  // Interrupts the statement running for this page, if any (the page was replaced).
  void interrupt_page(const std::string& page_id);
  // Interrupts what runs, answers what waits and ends the workers.
  void shutdown();
  // Whether a statement of `source` ("" for the default) is past its first steps right now.
  bool stepping(const std::string& source);

  // Answer "plugin:sql|load", "plugin:sql|execute" and "plugin:sql|select" on the calling
  // thread; throw core::CommandError with the text the page sees.
  core::Json load(const json::Value& args);
  core::Json execute(const json::Value& args);
  core::Json select(const json::Value& args);

 private:
  // One source's connection and worker, and the statement running on it.
  struct Lane {
    SqlPlugin* owner = nullptr;
    std::mutex mutex;  // one statement at a time on the connection
    std::optional<common::Database> db;
    std::mutex running_mutex;
    std::string running_page;
    std::atomic<std::chrono::steady_clock::rep> deadline{0};
    std::atomic<bool> interrupt{false};
    std::atomic<bool> stepping{false};
    common::SerialExecutor worker{"sql"};
  };

  static int on_progress(void* lane);
  Lane& lane_for(const json::Value& args);
  core::Json load(Lane& lane, const json::Value& args);
  core::Json execute(Lane& lane, const json::Value& args);
  core::Json select(Lane& lane, const json::Value& args);
  // Opens the lane's connection; the first connection of the plugin also brings the schema up to
  // date. Called with the lane's mutex held.
  void open_connection(Lane& lane, bool migrate);
  common::Database& connection(Lane& lane, const json::Value& args);
  // Prepares and binds the call's statement under the lane's lock and hands it to fn; SQLite's
  // failures become the plugin's error text.
  core::Json run_statement(Lane& lane, const json::Value& args,
                           const std::function<core::Json(common::Database&, common::Statement&)>& fn);

  std::optional<std::filesystem::path> data_dir_;
  SqlDatabase database_;
  std::chrono::milliseconds time_limit_;
  std::size_t max_select_bytes_;
  std::mutex load_mutex_;  // one load, and so one migration, at a time
  std::atomic<bool> loaded_{false};
  std::mutex lanes_mutex_;
  std::map<std::string, std::unique_ptr<Lane>> lanes_;  // by source; "" is the default
  std::atomic<bool> shutting_down_{false};
  std::function<bool(const std::string&)> page_live_;
};

}  // namespace vellumly::shell
