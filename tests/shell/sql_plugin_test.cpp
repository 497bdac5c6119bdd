/*
 * Exercises the database plugin directly, through blocking calls and the asynchronous run, and
 * then through the shell core, which decides which plugin commands may run at all. Each test has
 * its own temporary home, so the database file starts absent and must be loaded before a statement
 * can use it. Direct calls report failure by throwing, while run and the core deliver an outcome
 * to a callback, which the helpers turn into a future the test can wait on.
 */
#include "shell/sql_plugin.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "app/settings.hpp"
#include "app/shared_states.hpp"
#include "app/chat_history.hpp"
#include "app/commands.hpp"
#include "core/app.hpp"
#include "shell/core.hpp"
#include "support/temp_home.hpp"

namespace vellumly::shell {
namespace {

// Members are built in declaration order, so home must stay ahead of sql, which takes its folder
// from it.
class SqlPluginTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  SqlPlugin sql{home.app_data(), app::chat_history_database()};

  static constexpr const char* kInsert = "INSERT INTO doc_versions (path, content, created_at) VALUES ($1, $2, $3)";
  static json::Value args(const std::string& text) { return json::parse(text); }
  // The values are given as JSON text, for example [1,"two"]. The object is assembled as
  // core::Json and then reparsed from its text, because the plugin takes the separate json::Value
  // type.
  static json::Value q(const std::string& query, const std::string& values, const std::string& db = "sqlite:chat_history.db") {
    core::Json j{{"db", db}, {"query", query}, {"values", core::Json::parse(values)}};
    return json::parse(j.dump());
  }
  // Catches CommandError alone, so an exception of another type still fails the test. The closing
  // text makes an unexpected success show up in the comparison.
  std::string error_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const core::CommandError& e) {
      return e.what();
    }
    return "(no error)";
  }
};

TEST_F(SqlPluginTest, LoadCreatesTheSchemaAndParametersBindByName) {
  EXPECT_EQ(sql.load(args(R"({"db":"sqlite:chat_history.db"})")), "sqlite:chat_history.db");
  EXPECT_TRUE(std::filesystem::exists(home.app_data() / "chat_history.db"));
  // Parameters go by number, not by place in the query: $2 takes "two" and $1 takes 1. The answer
  // keeps the query's column order, b before a.
  EXPECT_EQ(sql.select(q("select $2 as b, $1 as a", R"([1,"two"])")).dump(), R"([{"b":"two","a":1}])");
  EXPECT_EQ(sql.select(q("select $1 as a, $1 as again", R"([3.5])")).dump(), R"([{"a":3.5,"again":3.5}])");
  EXPECT_EQ(error_of([&] { sql.execute(q(kInsert, R"(["b.md",null,6])")); }),
            "error returned from database: NOT NULL constraint failed: doc_versions.content");
}

TEST_F(SqlPluginTest, ExecuteAnswersRowsAffectedAndLastInsertId) {
  sql.load(args(R"({"db":"sqlite:chat_history.db"})"));
  // The answer is a pair: rows affected, then the last inserted row id. The second insert
  // therefore gives [1,2].
  EXPECT_EQ(sql.execute(q(kInsert, R"(["a.md","x",1])")).dump(), "[1,1]");
  EXPECT_EQ(sql.execute(q(kInsert, R"(["a.md","y",2])")).dump(), "[1,2]");
  // Only the count is compared, since a delete inserts no row and the id says nothing about it.
  EXPECT_EQ(sql.execute(q("DELETE FROM doc_versions WHERE path = $1", R"(["a.md"])"))[0], 2);
  // Deleting a session removes its messages: the connection enforces foreign keys.
  sql.execute(q("INSERT INTO chat_sessions (id, document_path, title) VALUES ('s', 'a.md', 't')", "[]"));
  sql.execute(q("INSERT INTO chat_messages (id, session_id, role, content) VALUES ('m', 's', 'user', 'hi')", "[]"));
  sql.execute(q("DELETE FROM chat_sessions WHERE id = 's'", "[]"));
  EXPECT_EQ(sql.select(q("SELECT COUNT(*) AS n FROM chat_messages", "[]")).dump(), R"([{"n":0}])");
}

TEST_F(SqlPluginTest, ASelectThatCollectsTooMuchStopsWithAClearErrorAndTheNextOneRuns) {
  constexpr std::size_t kLimit = 1u << 20;
  // Same database with a cap of 1,048,576 bytes on collected results. The normal statement time
  // limit is kept, so a statement ended by the clock would not give the expected text.
  SqlPlugin small{home.app_data(), app::chat_history_database(), kStatementTimeLimit, kLimit};
  small.load(args(R"({"db":"sqlite:chat_history.db"})"));
  struct Case {
    std::string name;
    std::string query;
  };
  // Each returns rows without end: only the cap on what they collect stops them early.
  const std::vector<Case> cases = {
      {"text", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x, printf('%.500c', 'a') AS t FROM c"},
      {"blobs", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT zeroblob(100) AS b FROM c"},
      {"many small values", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x AS n FROM c"},
  };
  // All cases share one plugin, so each also shows that the refusal before it left the connection
  // usable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { small.select(q(c.query, "[]")); }), kResultTooLargeText);
    // Ending within half the time limit shows that the size cap stopped the query rather than the
    // clock.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kStatementTimeLimit / 2);
  }
  // Just under the cap is answered whole.
  const auto rows = small.select(q("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 1000) "
                                   "SELECT printf('%.100c', 'a') AS t FROM c",
                                   "[]"));
  // LIMIT 1000 ends the recursion, so the text comes to 1000 * 100 = 100,000 bytes.
  EXPECT_EQ(rows.size(), 1000u);
  EXPECT_EQ(small.select(q("SELECT 1 AS one", "[]")).dump(), R"([{"one":1}])");
}

// How long a call may take to answer while another source's statement runs away; far below the
// runaway's own limit, far above what the call needs on a loaded machine.
constexpr auto kPromptAnswer = std::chrono::seconds(10);
// How long a runaway statement may take to get going.
constexpr auto kStartWait = std::chrono::seconds(30);

// Calls are queued by source: those of one source run in order, while other sources go on beside
// them. The test blocks "chat" with an endless query, gets answers from other sources meanwhile,
// then interrupts the page and sees the queued "chat" call run.
TEST_F(SqlPluginTest, ARunawayStatementHoldsUpOnlyItsOwnSource) {
  // A limit the test never reaches: only the page's interrupt ends the runaway.
  SqlPlugin plugin{home.app_data(), app::chat_history_database(), std::chrono::minutes(10)};
  // Adds the source member by a round trip through JSON text.
  auto from = [](json::Value a, const std::string& source) {
    core::Json j = core::Json::parse(a.to_json().dump());
    j["source"] = source;
    return json::parse(j.dump());
  };
  auto call = [&](SqlPlugin::Op op, json::Value a, const std::string& page) {
    // The answer may come after this lambda has returned, so the callback shares ownership of the
    // promise to keep it alive until then.
    auto answer = std::make_shared<std::promise<core::Outcome>>();
    auto future = answer->get_future();
    plugin.run(op, std::move(a), page, [answer](core::Outcome o) { answer->set_value(std::move(o)); });
    return future;
  };
  const auto db = args(R"({"db":"sqlite:chat_history.db"})");
  // Waiting for both answers makes sure that the table exists and has a row to join before the
  // runaway starts.
  ASSERT_EQ(call(SqlPlugin::Op::Load, from(db, "chat"), "page").get().kind, core::Outcome::Kind::Ok);
  ASSERT_EQ(call(SqlPlugin::Op::Execute, from(q(kInsert, R"(["a.md","x",1])"), "chat"), "page").get().kind,
            core::Outcome::Kind::Ok);

  // Reads the versions table without end, and so holds a read of it open.
  auto runaway = call(SqlPlugin::Op::Select,
                      from(q("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                             "SELECT count(*) AS n FROM c, doc_versions",
                             "[]"),
                           "chat"),
                      "page");
  const auto started = std::chrono::steady_clock::now();
  // Without this wait the quick calls could be answered before the runaway begins, and the test
  // would prove nothing.
  while (!plugin.stepping("chat")) {
    ASSERT_LT(std::chrono::steady_clock::now() - started, kStartWait) << "the runaway never started";
    std::this_thread::yield();
  }

  struct Case {
    std::string name;
    SqlPlugin::Op op;
    json::Value args;
    std::string answer;
  };
  // Order matters: the first case inserts the row that the second one reads. Only "chat" has
  // loaded the database, yet the other sources can use it.
  const std::vector<Case> cases = {
      {"a write beside the read", SqlPlugin::Op::Execute, from(q(kInsert, R"(["b.md","y",2])"), "versions"), "[1,2]"},
      {"a read that sees it", SqlPlugin::Op::Select,
       from(q("SELECT path FROM doc_versions ORDER BY id", "[]"), "versions"), R"([{"path":"a.md"},{"path":"b.md"}])"},
      {"a call naming no source", SqlPlugin::Op::Select, q("SELECT 1 AS one", "[]"), R"([{"one":1}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto quick = call(c.op, c.args, "page");
    // Waiting with a limit before get turns a blocked call into a failure instead of a hang.
    ASSERT_EQ(quick.wait_for(kPromptAnswer), std::future_status::ready);
    const auto o = quick.get();
    EXPECT_EQ(o.kind, core::Outcome::Kind::Ok) << o.value.dump();
    EXPECT_EQ(o.value.dump(), c.answer);
  }
  // Still unanswered, so the quick calls were not merely let through by the runaway ending.
  EXPECT_EQ(runaway.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The same source waits its turn, in call order.
  auto after = call(SqlPlugin::Op::Select, from(q("SELECT count(*) AS n FROM doc_versions", "[]"), "chat"), "page");
  // Ends the running statement but does not drop the queued one, although both came from this
  // page. The queued count then sees 2 rows, a.md and b.md.
  plugin.interrupt_page("page");
  ASSERT_EQ(runaway.wait_for(kPromptAnswer), std::future_status::ready);
  EXPECT_EQ(runaway.get().value, std::string(kInterruptedText));
  ASSERT_EQ(after.wait_for(kPromptAnswer), std::future_status::ready);
  EXPECT_EQ(after.get().value.dump(), R"([{"n":2}])");
}

TEST_F(SqlPluginTest, NoOtherDatabaseCanBeReached) {
  const auto other = home.root() / "other.db";
  // The name must match exactly: a path that ends in the right file name is refused just like
  // another file or an in-memory database.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"db":"sqlite:other.db"})", "only sqlite:chat_history.db can be opened, not sqlite:other.db"},
      {R"({"db":"sqlite:../chat_history.db"})", "only sqlite:chat_history.db can be opened, not sqlite:../chat_history.db"},
      {R"({"db":"sqlite::memory:"})", "only sqlite:chat_history.db can be opened, not sqlite::memory:"},
  };
  for (const auto& [a, text] : refused) EXPECT_EQ(error_of([&] { sql.load(args(a)); }), text) << a;
  // The refused loads above must leave nothing loaded.
  EXPECT_EQ(error_of([&] { sql.select(q("SELECT 1", "[]")); }), "database sqlite:chat_history.db not loaded");

  sql.load(args(R"({"db":"sqlite:chat_history.db"})"));
  EXPECT_EQ(error_of([&] { sql.select(q("SELECT 1", "[]", "sqlite:other.db")); }), "database sqlite:other.db not loaded");
  EXPECT_EQ(error_of([&] { sql.execute(q("ATTACH DATABASE $1 AS o", core::Json::array({other.string()}).dump())); }),
            "error returned from database: not authorized");
  // The attach must be refused before SQLite creates the file.
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_EQ(error_of([&] { sql.execute(q("DETACH DATABASE main", "[]")); }), "error returned from database: not authorized");
  // The connection stays usable after a refusal.
  EXPECT_EQ(sql.select(q("SELECT 7 AS n", "[]")).dump(), R"([{"n":7}])");
}

TEST_F(SqlPluginTest, RefusedMigrationHistoryFailsTheLoad) {
  sql.load(args(R"({"db":"sqlite:chat_history.db"})"));
  {
    // The inner scope closes this second connection before the fresh plugin opens the file.
    auto db = common::Database::open(home.app_data() / "chat_history.db");
    // The recorded checksum no longer agrees with the migration built into the program, so the
    // next load has to refuse.
    db.exec("UPDATE schema_migrations SET checksum = zeroblob(48) WHERE version = 1");
  }
  // The fixture's plugin already has the database loaded; a new instance goes through the
  // migration check again.
  SqlPlugin fresh{home.app_data(), app::chat_history_database()};
  EXPECT_EQ(error_of([&] { fresh.load(args(R"({"db":"sqlite:chat_history.db"})")); }),
            "error returned from database: migration 1 was previously applied but has been modified");
}

// Plugin calls through the shell core: the permission list, dialogs and zoom without a window.
class CorePlugins : public ::testing::Test {
 protected:
  testing::TempHome home;
  core::App app{{"vellumly"}, app::settings_from_env()};
  std::unique_ptr<ShellCore> core;

  void SetUp() override {
    app::register_shared_states(app.states());
    core = std::make_unique<ShellCore>(app, app::commands(), generated_context(embedded_assets(), {}), app::chat_history_database(), CoreOptions{true});
  }
  // Blocks until the core has answered, so calls in a test run strictly one after another. The
  // label names the window the call claims to come from.
  core::Outcome call(const std::string& name, const std::string& body, std::string_view label = "main") {
    std::promise<core::Outcome> p;
    auto f = p.get_future();
    core->invoke(name, body, "", label, [&](core::Outcome o) { p.set_value(std::move(o)); });
    return f.get();
  }
};

TEST_F(CorePlugins, OnlyListedOperationsRunAndOnlyForTheMainWindow) {
  // The load is refused for "other" and accepted below for "main" with the same body, so the label
  // alone decides that case.
  const std::vector<std::tuple<std::string, std::string, std::string>> refused = {
      {"plugin:sql|close", "main", "Command plugin:sql|close not allowed by ACL"},
      {"plugin:process|exit", "main", "Command plugin:process|exit not allowed by ACL"},
      {"plugin:fs|read_file", "main", "Command plugin:fs|read_file not allowed by ACL"},
      {"plugin:sql|load", "other", "Command plugin:sql|load not allowed by ACL"},
  };
  for (const auto& [name, label, text] : refused) {
    auto o = call(name, R"({"db":"sqlite:chat_history.db"})", label);
    EXPECT_EQ(o.kind, core::Outcome::Kind::Error) << name;
    EXPECT_EQ(o.value, text);
  }
  EXPECT_EQ(call("plugin:sql|load", R"({"db":"sqlite:chat_history.db"})").value, "sqlite:chat_history.db");
  // Columns without an alias are named by their expression text, so "$2" and "$1" become the keys.
  EXPECT_EQ(call("plugin:sql|select", core::Json{{"db", "sqlite:chat_history.db"}, {"query", "select $2, $1"}, {"values", {"x", "y"}}}.dump())
                .value.dump(),
            R"([{"$2":"y","$1":"x"}])");
}

TEST_F(CorePlugins, DialogsAnswerFromTheScriptThenNeedAWindow) {
  // Queues two answers that the next dialogs take in order: the open gets the path and the save
  // gets null. The third dialog finds the queue empty and fails for want of a window.
  EXPECT_EQ(call("plugin:vellumly-test|dialog_answers", R"({"answers":["/tmp/a.md",null]})").kind, core::Outcome::Kind::Ok);
  EXPECT_EQ(call("plugin:dialog|open", R"({"options":{"title":"Open","filters":[{"name":"Markdown","extensions":["md"]}],"directory":false,"multiple":false}})").value,
            "/tmp/a.md");
  EXPECT_EQ(call("plugin:dialog|save", R"({"options":{"defaultPath":"Untitled.md"}})").value, nullptr);
  auto none = call("plugin:dialog|open", R"({"options":{}})");
  EXPECT_EQ(none.kind, core::Outcome::Kind::Error);
  EXPECT_EQ(none.value, std::string(kNoDialogsText));
  // The queue is still empty here, yet the error names the missing field, so arguments are checked
  // before an answer is looked for.
  auto bad = call("plugin:dialog|open", R"({"options":{"filters":[{"name":"x"}]}})");
  EXPECT_EQ(bad.value, "invalid args for command `plugin:dialog|open`: missing field `extensions`");
  EXPECT_EQ(call("plugin:webview|set_webview_zoom", R"({"label":"main","value":1.25})").kind, core::Outcome::Kind::Ok);
  // A zoom factor of 0 is refused, while 1.25 is accepted even without a window.
  EXPECT_EQ(call("plugin:webview|set_webview_zoom", R"({"label":"main","value":0})").kind, core::Outcome::Kind::Error);
}

}  // namespace
}  // namespace vellumly::shell
