// A fresh data folder with the real dispatcher in front of the index commands.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "app/settings.hpp"
#include "core/app.hpp"
#include "app/commands.hpp"
#include "index/index_db.hpp"
#include "support/temp_home.hpp"

namespace vellumly::index::testing {

using core::Json;
using core::Outcome;

class IndexFixture : public ::testing::Test {
 protected:
  vellumly::testing::TempHome home;
  core::App app{{"vellumly"}, app::settings_from_env()};

  Outcome call(const std::string& name, const Json& args = Json::object()) {
    std::promise<Outcome> p;
    auto f = p.get_future();
    bool found = app::commands().dispatch(app, name, json::parse(args.dump()), nullptr,
                                       [&](Outcome o) { p.set_value(std::move(o)); });
    EXPECT_TRUE(found) << name;
    return f.get();
  }

  // The answer of a call that must succeed.
  Json ok(const std::string& name, const Json& args = Json::object()) {
    Outcome o = call(name, args);
    EXPECT_EQ(o.kind, Outcome::Kind::Ok) << name << ": " << o.value.dump();
    return o.value;
  }

  // The failure text of a call that must fail.
  std::string fails(const std::string& name, const Json& args = Json::object()) {
    Outcome o = call(name, args);
    EXPECT_EQ(o.kind, Outcome::Kind::Error) << name << " answered " << o.value.dump();
    return o.value.is_string() ? o.value.get<std::string>() : o.value.dump();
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
  std::vector<std::string> rows(const std::string& sql) {
    Database d = db();
    Statement st = d.prepare(sql);
    std::vector<std::string> out;
    while (st.step()) {
      std::string row;
      for (int i = 0; i < st.column_count(); ++i) {
        if (i) row += "|";
        row += st.is_null(i) ? "∅" : st.column_text(i);
      }
      out.push_back(row);
    }
    return out;
  }
};

}  // namespace vellumly::index::testing
