// A fresh data folder with the real dispatcher in front of the study commands, and sync roots
// of the account that counts as signed in.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "core/app.hpp"
#include "index/index_db.hpp"
#include "support/commands.hpp"
#include "support/sql_rows.hpp"
#include "support/temp_home.hpp"
#include "sync/account.hpp"

namespace vellumly::study::testing {

using core::Json;
namespace fs = std::filesystem;

// Gives each test a temporary home and an app built on it, then drives study commands through ok
// and fails, which record a test failure when the outcome is the wrong kind. Beside that path, db,
// sql and rows open the index database in the same app data folder, so a test can prepare or check
// stored state without a command. set_roots and sync_root supply the sync side, and card and
// create build deck input.
inline constexpr const char* kAccount = "aaaaaaaa-1111-4222-8333-444444444444";
// Passed to set_roots to get roots that belong to a different account than the one make_app
// receives by default.
inline constexpr const char* kOtherAccount = "bbbbbbbb-1111-4222-8333-444444444444";

class StudyFixture : public ::testing::Test {
 protected:
  // Declared before app because members are built in order and destroyed in reverse, so the home
  // exists for the app's whole life.
  vellumly::testing::TempHome home;
  std::unique_ptr<core::App> app = make_app(kAccount);

  static std::unique_ptr<core::App> make_app(std::optional<std::string> account) {
    core::Settings settings = app::settings_from_env();
    settings.set(sync::SyncSettings{std::move(account)});
    return std::make_unique<core::App>(std::vector<std::string>{"vellumly"}, std::move(settings));
  }
  // Swaps in a new App with no account while home and its files stay. References taken from *app
  // earlier no longer hold.
  void sign_out() { app = make_app(std::nullopt); }

  // Writes sync-vault.json with these local folders (each enabled) for the given account.
  void set_roots(const std::vector<fs::path>& folders, const std::string& account = kAccount) {
    // An explicit array, so an empty folder list is written as [] and not as null.
    Json list = Json::array();
    int n = 0;
    for (const auto& folder : folders) {
      char id[37];
      // 24 fixed characters plus 12 digits plus the terminator fill the 37 bytes. Numbering
      // restarts at 1 in each call, so the first folder's id ends in 000000000001.
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++n);
      list.push_back(Json{{"rootId", id}, {"displayName", folder.filename().string()}, {"localPath", folder.string()},
                          {"enabled", true}, {"hydrated", true}, {"removed", false}, {"version", 1},
                          {"accountId", account}});
    }
    vellumly::testing::write_file(home.app_data() / "sync-vault.json", list.dump(2));
  }
  fs::path sync_root(const std::string& name = "Sync") const { return home.home() / name; }

  Json ok(const std::string& name, const Json& args = Json::object()) {
    return vellumly::testing::expect_ok(*app, name, args);
  }
  std::string fails(const std::string& name, const Json& args = Json::object()) {
    return vellumly::testing::expect_error(*app, name, args);
  }

  // The choices decide the type: null gives a flashcard without a "choices" key, anything else an
  // mcq. Prompt "Q1" gets the answer "A:Q1".
  static Json card(const std::string& prompt, const Json& choices = nullptr) {
    Json c{{"cardType", choices.is_null() ? "flashcard" : "mcq"}, {"prompt", prompt}, {"answer", "A:" + prompt},
           {"sourceExcerpt", ""}};
    if (!choices.is_null()) c["choices"] = choices;
    return c;
  }
  // The deck type comes from `type` alone and isn't derived from the cards, so pass it for mcq
  // decks. If the command fails with a text, ok records the failure and get then throws.
  std::int64_t create(const std::string& title, const std::string& source, const Json& cards,
                      const std::string& type = "flashcard") {
    return ok("study_deck_create", {{"payload",
                                     {{"title", title},
                                      {"sourcePath", source},
                                      {"sourceKind", "note"},
                                      {"sourceHash", "h"},
                                      {"deckType", type},
                                      {"cards", cards}}}})
        .get<std::int64_t>();
  }

  common::Database db() { return index::open_index_db_at(home.app_data()); }
  void sql(const std::string& text) { db().exec(text); }
  // The rows of a query as one text per row, columns joined by "|" (NULL shown as "∅").
  std::vector<std::string> rows(const std::string& query) {
    // Held in a named variable so that the connection stays open while the rows are read.
    auto d = db();
    return vellumly::testing::sql_rows(d, query);
  }

  // Every file below a folder with its content, "relative path: content".
  static std::vector<std::string> files_below(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string() + ": " + vellumly::testing::read_file(e.path()));
    }
    // Directory iteration has no defined order; sorting lets two snapshots be compared directly.
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace vellumly::study::testing
