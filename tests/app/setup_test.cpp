/*
 * Runs setup_application on a prepared temporary home and then inspects the app data folder. The
 * first tests plant leftovers of earlier runs, such as staging and conversion work folders, and
 * check which go and which stay. Where a link is involved, it points to a folder outside that
 * holds precious.txt, so following the link while deleting would show up as a lost file. The last
 * test checks that the data folder and its files are private to the user, after a command and the
 * SQL plugin have used both databases.
 */
#include "app/setup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "app/chat_history.hpp"
#include "app/commands.hpp"
#include "app/settings.hpp"
#include "common/sqlite.hpp"
#include "core/app.hpp"
#include "shell/sql_plugin.hpp"
#include "support/temp_home.hpp"

namespace vellumly::app {
namespace {

namespace fs = std::filesystem;

TEST(SetupStep, ClearsPopplerAndStagingWithoutFollowingLinks) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& data, const fs::path& outside)> make;
    // Whether an entry named poppler remains after setup: a folder or a link is removed, while a
    // regular file of that name stays.
    bool poppler_left;
    bool outside_intact;
  };
  const std::vector<Case> cases = {
      {"folder", [](auto& d, auto&) { testing::write_file(d / "poppler" / "x" / "y.txt", "y"); }, false, true},
      {"file", [](auto& d, auto&) { testing::write_file(d / "poppler", "keep"); }, true, true},
      {"link to a folder", [](auto& d, auto& o) { fs::create_directories(d); fs::create_directory_symlink(o, d / "poppler"); }, false, true},
      {"missing", [](auto&, auto&) {}, false, true},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    const fs::path outside = home.root() / "outside";
    testing::write_file(outside / "precious.txt", "keep me");
    c.make(home.app_data(), outside);
    testing::write_file(home.app_data() / "vellum-import-staging" / "a" / "b.md", "staged");
    core::App app({"vellumly"}, settings_from_env());
    setup_application(app);
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link that was left behind would count as
    // present even if its target were gone.
    EXPECT_EQ(fs::exists(fs::symlink_status(home.app_data() / "poppler", ec)), c.poppler_left) << c.name;
    EXPECT_EQ(testing::read_file(outside / "precious.txt"), "keep me") << c.name;
    EXPECT_FALSE(fs::exists(home.app_data() / "vellum-import-staging")) << c.name;
    EXPECT_TRUE(fs::is_directory(home.app_data() / "sync-state")) << c.name;
  }
}

TEST(SetupStep, StagingLinkIsRemovedNotFollowed) {
  testing::TempHome home;
  const fs::path outside = home.root() / "outside";
  testing::write_file(outside / "precious.txt", "keep me");
  fs::create_directories(home.app_data());
  // Here the staging path itself is the link: the link has to go while its target keeps its
  // contents.
  fs::create_directory_symlink(outside, home.app_data() / "vellum-import-staging");
  core::App app({"vellumly"}, settings_from_env());
  setup_application(app);
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.app_data() / "vellum-import-staging")));
  EXPECT_EQ(testing::read_file(outside / "precious.txt"), "keep me");
}

TEST(SetupStep, WorkFoldersOfAnInterruptedConversionGoAndNothingElse) {
  testing::TempHome home;
  const fs::path data = home.app_data();
  const fs::path outside = home.root() / "outside";
  testing::write_file(outside / "precious.txt", "keep me");
  testing::write_file(data / "vellum-convert-Ab3dE9" / "tmp" / "run-1.out", "half");
  testing::write_file(data / "vellum-convert-Ab3dE9" / "out.md", "half");
  // The ending has six characters, like that of the real work folder above, but the entry is a
  // link, so both it and its target are left alone.
  fs::create_directory_symlink(outside, data / "vellum-convert-LinkEd");
  // Not a work folder's name, or not a folder: the user's or another part's.
  testing::write_file(data / "vellum-convert-notes" / "kept.md", "kept");
  testing::write_file(data / "vellum-convert-Zz9zZ9", "a file");
  core::App app({"vellumly"}, settings_from_env());
  setup_application(app);
  EXPECT_FALSE(fs::exists(data / "vellum-convert-Ab3dE9"));
  EXPECT_TRUE(fs::is_symlink(data / "vellum-convert-LinkEd"));
  EXPECT_EQ(testing::read_file(outside / "precious.txt"), "keep me");
  EXPECT_EQ(testing::read_file(data / "vellum-convert-notes" / "kept.md"), "kept");
  EXPECT_EQ(testing::read_file(data / "vellum-convert-Zz9zZ9"), "a file");
}

// lstat reports on a link itself, not its target. The mask 07777 keeps the set-id and sticky bits,
// so a match with 0700 also shows that none of them is set.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Starts the program's data side the way a start does, then touches both databases.
void start_and_use_databases(const testing::TempHome& home) {
  core::App app({"vellumly"}, settings_from_env());
  setup_application(app);
  // dispatch answers through a callback. The promise turns that into a wait, so the function goes
  // on only once the command has answered.
  std::promise<core::Outcome> done;
  auto answer = done.get_future();
  commands().dispatch(app, "index_touch_opened", json::parse(R"({"path":"/n/a.md","ts":1})"), nullptr,
                      [&](core::Outcome o) { done.set_value(std::move(o)); });
  EXPECT_NE(answer.get().kind, core::Outcome::Kind::Error);
  shell::SqlPlugin sql{home.app_data(), chat_history_database()};
  sql.load(json::parse(R"({"db":"sqlite:chat_history.db"})"));
  app.shutdown();
}

TEST(PrivateFiles, DataFolderAndDatabasesArePrivateAfterAFreshStartAndAfterAStartOverOldFiles) {
  for (bool old_files : {false, true}) {
    SCOPED_TRACE(old_files ? "over old 0644 files" : "fresh");
    testing::TempHome home;
    const fs::path data = home.app_data();
    const fs::path note = home.home() / "Notes" / "a.md";
    testing::write_file(note, "note");
    ASSERT_EQ(::chmod(note.c_str(), 0644), 0);
    if (old_files) {
      fs::create_directories(data / kSyncStateFolder);
      fs::create_directories(data / kWebViewFolder);
      // These are real SQLite files because the start opens them again, and SQLite rejects a file
      // with other content.
      for (const char* db : {"index.db", "chat_history.db"}) common::Database::open(data / db).exec("CREATE TABLE t(x)");
      testing::write_file(data / "index.db-wal", "");
      // The modes are set explicitly because the umask may already have made the new files and
      // folders narrower than the test needs.
      for (const auto& p : {data, data / kSyncStateFolder, data / kWebViewFolder}) ::chmod(p.c_str(), 0755);
      for (const char* f : {"index.db", "chat_history.db", "index.db-wal"}) ::chmod((data / f).c_str(), 0644);
    }
    start_and_use_databases(home);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / kSyncStateFolder), 0700u);
    // This folder is checked only in the pass that created it above.
    if (old_files) {
      EXPECT_EQ(mode_of(data / kWebViewFolder), 0700u);
    }
    for (const char* f : {"index.db", "chat_history.db"}) EXPECT_EQ(mode_of(data / f), 0600u) << f;
    // The sweep also catches side files that SQLite keeps next to a database, such as -wal and
    // -shm, whichever of them exist at this point.
    for (const auto& e : fs::directory_iterator(data)) {
      if (e.is_regular_file()) {
        EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
      }
    }
    // The user's notes keep the modes they chose.
    EXPECT_EQ(mode_of(note), 0644u);
  }
}

}  // namespace
}  // namespace vellumly::app
