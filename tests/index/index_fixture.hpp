// A fresh data folder with the real dispatcher in front of the index commands.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "app/settings.hpp"
#include "core/app.hpp"
#include "app/commands.hpp"
#include "index/index_db.hpp"
#include "support/temp_home.hpp"
#include "support/commands.hpp"
#include "support/sql_rows.hpp"

namespace vellumly::index::testing {

using core::Json;
using core::Outcome;

class IndexFixture : public ::testing::Test {
 protected:
  vellumly::testing::TempHome home;
  core::App app{{"vellumly"}, app::settings_from_env()};

  Outcome call(const std::string& name, const Json& args = Json::object()) {
    return vellumly::testing::call_command(app, name, args);
  }
  Json ok(const std::string& name, const Json& args = Json::object()) {
    return vellumly::testing::expect_ok(app, name, args);
  }
  std::string fails(const std::string& name, const Json& args = Json::object()) {
    return vellumly::testing::expect_error(app, name, args);
  }

  Database db() { return open_index_db_at(home.app_data()); }

  // Stores a note with the given parts through the command.
  void note(const std::string& path, const std::string& title, std::int64_t mtime, std::int64_t words = 0,
            const Json& tags = Json::array(), const Json& links = Json::array()) {
    ok("index_upsert", {{"payload",
                         {{"note", {{"path", path}, {"title", title}, {"mtime", mtime}, {"wordCount", words}}},
                          {"tags", tags},
                          {"links", links},
                          {"frontmatter", Json::array()}}}});
  }

  // The rows of a query as one text per row, columns joined by "|" (NULL shown as "∅").
  std::vector<std::string> rows(const std::string& query) {
    auto d = db();
    return vellumly::testing::sql_rows(d, query);
  }
};

}  // namespace vellumly::index::testing
