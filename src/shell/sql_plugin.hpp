// The page's one database: "sqlite:chat_history.db" in the application data folder, opened
// through "plugin:sql|load" (which applies its migrations), then used with "plugin:sql|execute"
// and "plugin:sql|select". No other database can be named, and a statement can never reach
// another database file (ATTACH and DETACH are refused).
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "app/command.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"

namespace vellumly::shell {

class SqlPlugin {
 public:
  // `data_dir`: where chat_history.db lives; none when no home folder exists.
  explicit SqlPlugin(std::optional<std::filesystem::path> data_dir) : data_dir_(std::move(data_dir)) {}

  // Answers "plugin:sql|load", "plugin:sql|execute" and "plugin:sql|select"; throws
  // app::CommandError with the text the page sees.
  app::Json load(const json::Value& args);
  app::Json execute(const json::Value& args);
  app::Json select(const json::Value& args);

 private:
  common::Database& connection(const json::Value& args);
  // Prepares and binds the call's statement under the lock and hands it to fn; SQLite's failures
  // become the plugin's error text.
  app::Json run_statement(const json::Value& args,
                          const std::function<app::Json(common::Database&, common::Statement&)>& fn);

  std::optional<std::filesystem::path> data_dir_;
  std::mutex mutex_;  // one statement at a time on the connection
  std::optional<common::Database> db_;
};

}  // namespace vellumly::shell
