// The page's one database, in the application data folder, opened through "plugin:sql|load"
// (which brings its schema up to date), then used with "plugin:sql|execute" and
// "plugin:sql|select". No other database can be named, and a statement can never reach another
// database file (ATTACH and DETACH are refused). The application says which database it is.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/command.hpp"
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

class SqlPlugin {
 public:
  // `data_dir`: where the database lives; none when no home folder exists.
  SqlPlugin(std::optional<std::filesystem::path> data_dir, SqlDatabase database)
      : data_dir_(std::move(data_dir)), database_(std::move(database)) {}

  // Answers "plugin:sql|load", "plugin:sql|execute" and "plugin:sql|select"; throws
  // core::CommandError with the text the page sees.
  core::Json load(const json::Value& args);
  core::Json execute(const json::Value& args);
  core::Json select(const json::Value& args);

 private:
  common::Database& connection(const json::Value& args);
  // Prepares and binds the call's statement under the lock and hands it to fn; SQLite's failures
  // become the plugin's error text.
  core::Json run_statement(const json::Value& args,
                          const std::function<core::Json(common::Database&, common::Statement&)>& fn);

  std::optional<std::filesystem::path> data_dir_;
  SqlDatabase database_;
  std::mutex mutex_;  // one statement at a time on the connection
  std::optional<common::Database> db_;
};

}  // namespace vellumly::shell
