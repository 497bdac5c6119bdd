/*
 * Checks the command table, the lookup by name and the dispatch of calls to their handlers. The
 * table tests walk the real entries and pin their count, names and modes, and one builds a small
 * table of its own to prove which calls may overlap. The Dispatch fixture runs real commands from
 * JSON text and compares the outcomes, mostly errors, word for word. The last tests cover the
 * registry of shared states that handlers draw on.
 */
#include "app/commands.hpp"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <map>
#include <set>

#include "app/settings.hpp"
#include "app/shared_states.hpp"
#include "core/app.hpp"
#include "common/utf8.hpp"
#include "support/commands.hpp"
#include "support/temp_home.hpp"

namespace vellumly::app {
namespace {

TEST(CommandTable, HasTheFixedShape) {
  auto table = command_table();
  // 173 commands, the batch form of index_set_tasks, the four of a save in slices, the search
  // that reports whether its typo-tolerant part stopped early and the note map's linked notes.
  ASSERT_EQ(table.size(), 180u);
  std::set<std::string_view> names;
  std::map<std::size_t, int> per_length;
  int sync = 0;
  for (const auto& e : table) {
    EXPECT_TRUE(names.insert(e.name).second) << "duplicate " << e.name;
    EXPECT_GE(e.name.size(), kMinNameLength) << e.name;
    EXPECT_LE(e.name.size(), kMaxNameLength) << e.name;
    for (char c : e.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << e.name;
    ++per_length[e.name.size()];
    // A true comparison adds 1, so the expected 132 synchronous commands leave 48 asynchronous
    // ones out of 180.
    sync += e.mode == core::Mode::Sync;
  }
  EXPECT_EQ(sync, 132);
  // count() does not insert a key, unlike operator[], so the unused lengths do not show up in the
  // loop below.
  for (auto len : {25u, 27u, 28u, 29u, 30u}) EXPECT_EQ(per_length.count(len), 0u) << len;
  for (const auto& [len, n] : per_length) EXPECT_LE(n, 17) << len;
  // Every name is found through the lookup, and as itself.
  for (const auto& e : table) EXPECT_EQ(commands().find(e.name), &e);
}

TEST(CommandTable, ModesOfTheSpecialCases) {
  const std::vector<std::pair<std::string_view, core::Mode>> cases = {
      {"read_markdown_files", core::Mode::Async}, {"send_feedback", core::Mode::Async}, {"collect_diagnostics", core::Mode::Sync},
      {"start_dictation", core::Mode::Sync},      {"sync_now", core::Mode::Sync},       {"search_workspace", core::Mode::Async},
      {"save_file_binary_b64", core::Mode::Sync}, {"chat_stream", core::Mode::Async},   {"study_rebuild", core::Mode::Async},
      {"open_external", core::Mode::Async},
  };
  for (const auto& [name, mode] : cases) {
    const core::CommandEntry* e = commands().find(name);
    // Stops the test before the null pointer would be read on the next line.
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->mode, mode) << name;
  }
}

// A device listing or a multi-GB copy must not hold the serial thread that saves wait on, nor
// the account status wait behind a sign-in on the account lane.
TEST(CommandTable, LongSynchronousCommandsRunBesideTheSerialThread) {
  for (const auto& e : command_table()) {
    // The list works both ways: a command added to or dropped from the off-main-thread set fails
    // here until this line is changed with it.
    const bool expected = e.name == "gpu_status" || e.name == "import_custom_model" || e.name == "sync_state";
    EXPECT_EQ(e.off_main_thread, expected) << e.name;
    if (expected) EXPECT_EQ(e.mode, core::Mode::Sync) << e.name;
  }
  // Static, because the handlers below capture nothing and a lambda can use a static variable
  // without a capture.
  static std::promise<void> release;
  static std::shared_future<void> released = release.get_future().share();
  static const std::array<core::CommandEntry, 2> entries = {{
      {"blocks_serial", 1, core::Mode::Sync, [](core::Call&) -> core::Reply {
         released.wait();
         return core::Json(1);
       }},
      {"slow_but_aside", 1, core::Mode::Sync, [](core::Call&) -> core::Reply { return core::Json(2); }, core::kOffMainThread},
  }};
  core::CommandTable table(entries);
  core::App app({"vellumly"}, core::Settings{});
  std::promise<core::Outcome> first, second;
  // The order matters: the first call occupies the serial thread until the release, so the second
  // can finish within the 10 seconds only if it runs elsewhere.
  table.dispatch(app, "blocks_serial", json::Value(json::Object{}), nullptr, [&](core::Outcome o) { first.set_value(std::move(o)); });
  table.dispatch(app, "slow_but_aside", json::Value(json::Object{}), nullptr, [&](core::Outcome o) { second.set_value(std::move(o)); });
  auto aside = second.get_future();
  // EXPECT rather than ASSERT, so that a failure still goes on to the release and does not leave
  // the first handler blocked.
  EXPECT_EQ(aside.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Must come before first's result is read, as that handler returns only after the release.
  release.set_value();
  EXPECT_EQ(first.get_future().get().value, 1);
  EXPECT_EQ(aside.get().value, 2);
  app.shutdown();
}

TEST(CommandLookup, IsExactWholeAndCaseSensitive) {
  // Covers wrong case, a space at either end, a name one letter short, an empty name, an overlong
  // one and characters that no command name uses.
  for (std::string_view name : {"READ_DIR", "read_dir ", "read_di", "", "Read_dir", " read_dir",
                                "read_dir_and_a_much_longer_name_beyond", "plugin:event|listen"}) {
    EXPECT_EQ(commands().find(name), nullptr) << "'" << name << "'";
  }
  EXPECT_NE(commands().find("read_dir"), nullptr);
  // The name is echoed untrimmed, hence the two spaces before "not found".
  EXPECT_EQ(core::not_found_text("read_dir "), "Command read_dir  not found");
}

// Member order counts: the temporary home is set up before the app reads its settings from the
// environment, and the app is destroyed before the home goes away.
class Dispatch : public ::testing::Test {
 protected:
  testing::TempHome home;
  core::App app{{"vellumly"}, settings_from_env()};

  void SetUp() override { register_shared_states(app.states()); }

  // Takes the arguments as raw text, so a case can hold what a built JSON object could not, such
  // as the same key twice.
  core::Outcome call(const std::string& name, const std::string& args_text) {
    return testing::call_command_text(app, name, args_text);
  }
};

TEST_F(Dispatch, ArgumentFaultsUseTheArgumentMessage) {
  struct Case {
    std::string command, args, error;
  };
  // The first five cases fail while the argument is read. The last one has a usable string and an
  // extra key, which is ignored, so the answer comes from the command's own check of the link.
  const std::vector<Case> cases = {
      {"open_external", "{}", "invalid args `url` for command `open_external`: command open_external missing required key url"},
      {"open_external", R"({"url":5})", "invalid args `url` for command `open_external`: invalid type: integer `5`, expected a string"},
      {"open_external", R"({"url":null})", "invalid args `url` for command `open_external`: invalid type: null, expected a string"},
      {"open_external", R"({"url":["a"]})", "invalid args `url` for command `open_external`: invalid type: sequence, expected a string"},
      {"open_external", R"({"url":"a","url":"b"})", "invalid args `url` for command `open_external`: duplicate field `url`"},
      {"open_external", R"({"url":"ftp://x","extra":1})", "only http(s) links can be opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    core::Outcome o = call(c.command, c.args);
    ASSERT_EQ(o.kind, core::Outcome::Kind::Error);
    EXPECT_EQ(o.value, core::Json(c.error));
  }
}

TEST_F(Dispatch, LongInputEchoedInAnErrorIsCut) {
  // The 100000 characters are cut to kMaxEchoBytes and an ellipsis, both for a bad argument value
  // and for an unknown command name.
  const std::string long_value(100000, 'x');
  const std::string cut = std::string(common::kMaxEchoBytes, 'x') + "\u2026";
  core::Outcome o = call("delete_path", core::Json{{"path", "/x"}, {"recursive", long_value}}.dump());
  EXPECT_EQ(o.value, core::Json("invalid args `recursive` for command `delete_path`: invalid type: string \"" + cut +
                                "\", expected a boolean"));
  EXPECT_EQ(core::not_found_text(long_value), "Command " + cut + " not found");
}

TEST_F(Dispatch, AnAsyncCommandDoesNotHoldUpOthers) {
  // A synchronous command queued behind a blocked asynchronous one still runs.
  std::promise<void> release;
  auto released = release.get_future().share();
  // The posted task owns a copy of the shared future and stays blocked until the release, which
  // must happen before the fixture takes the app down.
  app.workers().post([released] { released.wait(); });
  core::Outcome o = call("is_debug_build", "{}");
  EXPECT_EQ(o.kind, core::Outcome::Kind::Ok);
  release.set_value();
}

TEST(StateRegistry, RegistersTheFourteenInOrderOnce) {
  core::StateRegistry states;
  register_shared_states(states);
  register_shared_states(states);  // a second round changes nothing
  EXPECT_EQ(states.names(), (std::vector<std::string>{"OpenedFile", "RagState", "TtsState", "AudioExportCancel",
                                                      "LlmState", "EmbState", "AccelState", "DownloadState",
                                                      "ConvertState", "SttState", "SttTierDownloadState",
                                                      "WatcherState", "SyncWatcherState", "BufferWatchState"}));
}

// A type that is not registered anywhere, so looking it up must fail.
struct Unregistered {};

TEST(StateRegistry, AMissingStateIsReportedByField) {
  testing::TempHome home;
  core::App app{{"vellumly"}, settings_from_env()};
  // The expected message joins the command name given here with the field name passed to state().
  core::Call call("sync_state", json::parse("{}"), app);
  try {
    call.state<Unregistered>("manager");
    ADD_FAILURE();
  } catch (const core::CommandError& e) {
    EXPECT_EQ(e.value(), core::Json("state not managed for field `manager` on command `sync_state`. You must call "
                              "`.manage()` before using this command"));
  }
}

}  // namespace
}  // namespace vellumly::app
