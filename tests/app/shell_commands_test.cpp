/*
 * Tests the commands that link the page to the system, together with the helpers behind them.
 * external_link and system_description are called directly with fixed input. The other tests build
 * an App and run commands by name, checking the answer the page would get: the file named at
 * start, which is given out once, the hand-over of a link to an opener program, and the build
 * flag. For links, a small script or /bin/false takes the place of the opener, so both its
 * arguments and its failures can be observed.
 */
#include "app/shell_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>


#include "app/settings.hpp"
#include "app/shared_states.hpp"
#include "core/app.hpp"
#include "app/commands.hpp"
#include "app/opened_file.hpp"
#include "app/setup.hpp"
#include "support/temp_home.hpp"
#include "support/commands.hpp"

namespace vellumly::app {
namespace {

namespace fs = std::filesystem;

TEST(OpenExternal, AcceptsOnlyLowerCaseWebSchemesAfterTrimming) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://example.org/a?b", "https://example.org/a?b"},
      {"  \n\thttp://example.org \r\n", "http://example.org"},
      {"\u00a0\u2003https://x.test\u3000", "https://x.test"},  // Unicode white space
      {"http://", "http://"},
      {"HTTPS://example.org", std::nullopt},
      {"Http://example.org", std::nullopt},
      {"ftp://example.org", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"mailto:someone@example.org", std::nullopt},
      {"example.org", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(external_link(url), expected) << url;
}

TEST(SystemSpecs, DescribesMemoryAndProcessors) {
  // The unit is 1024^3 bytes: 34359738368 / 1073741824 = 32.0. The text is compared as a whole, so
  // the order of the keys counts too.
  EXPECT_EQ(system_description(34359738368ull, 8, "x86_64").dump(),
            R"({"total_ram_gb":32.0,"cpu_cores":8,"os":"linux","arch":"x86_64"})");
  // A processor count of 0 is reported as 1, while 0 bytes of memory stay 0.0.
  EXPECT_EQ(system_description(0, 0, "x86_64").dump(), R"({"total_ram_gb":0.0,"cpu_cores":1,"os":"linux","arch":"x86_64"})");
}

class ShellCommands : public ::testing::Test {
 protected:
  testing::TempHome home;

  core::Outcome run(core::App& app, const std::string& name, const std::string& args) {
    return testing::call_command_text(app, name, args);
  }
};

TEST_F(ShellCommands, OpenedFileIsHandedOverOnce) {
  testing::write_file(home.home() / "a.md", "# a");
  testing::write_file(home.home() / "b.md", "# b");
  fs::create_directories(home.home() / "folder");
  const std::string a = (home.home() / "a.md").string();
  // The option, the missing file and the folder are passed over, so `a` is the opened file. b.md
  // comes after it and is not kept for later: the second call answers null.
  core::App app({"vellumly", "-v", (home.home() / "missing.md").string(), (home.home() / "folder").string(), a,
           (home.home() / "b.md").string()},
          settings_from_env());
  register_shared_states(app.states());
  setup_application(app);
  EXPECT_EQ(run(app, "get_opened_file", "{}").value, core::Json(a));
  EXPECT_EQ(run(app, "get_opened_file", "{}").value, core::Json(nullptr));
}

TEST_F(ShellCommands, NoFileArgumentAnswersNull) {
  core::App app({"vellumly", "--flag", "", "nothing-here.md"}, settings_from_env());
  register_shared_states(app.states());
  setup_application(app);
  EXPECT_EQ(run(app, "get_opened_file", "{}").value, core::Json(nullptr));
}

TEST_F(ShellCommands, APoisonedOpenedFileLockAnswersNull) {
  testing::write_file(home.home() / "a.md", "# a");
  core::App app({"vellumly", (home.home() / "a.md").string()}, settings_from_env());
  register_shared_states(app.states());
  setup_application(app);
  // Setup has run with an existing file, so the null below comes from the poisoned lock and not
  // from a missing path.
  app.states().find<OpenedFile>()->path.poison();
  EXPECT_EQ(run(app, "get_opened_file", "{}").value, core::Json(nullptr));
}

TEST_F(ShellCommands, OpenExternalHandsTheTrimmedLinkToTheOpener) {
  const fs::path log = home.root() / "opener.log";
  const fs::path opener = home.root() / "opener.sh";
  // The script writes a "|" after each argument, so the log shows how many arguments arrived and
  // where each one ends.
  testing::write_file(opener, "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + log.string() + "'\nexit 0\n");
  chmod(opener.c_str(), 0755);
  core::Settings settings = settings_from_env();
  settings.set(AppSettings{.url_opener = opener.string()});
  core::App app({"vellumly"}, settings);
  register_shared_states(app.states());

  EXPECT_EQ(run(app, "open_external", R"({"url":"  https://example.org/a b;rm -rf ~  "})").kind, core::Outcome::Kind::Ok);
  // A refused link must not reach the opener: the log read below holds the first link only.
  EXPECT_EQ(run(app, "open_external", R"({"url":"FTP://example.org"})").value, core::Json("only http(s) links can be opened"));
  // One argument, unchanged by any shell.
  EXPECT_EQ(testing::read_file(log), "https://example.org/a b;rm -rf ~|");
}

TEST_F(ShellCommands, OpenExternalReportsAFailingOpener) {
  core::Settings settings = settings_from_env();
  settings.set(AppSettings{.url_opener = "/bin/false"});
  core::App app({"vellumly"}, settings);
  register_shared_states(app.states());
  core::Outcome o = run(app, "open_external", R"({"url":"https://example.org"})");
  ASSERT_EQ(o.kind, core::Outcome::Kind::Error);
  EXPECT_EQ(o.value, core::Json("/bin/false could not open the link (exit status 1)"));

  // /bin/false starts and exits with 1, whereas this path cannot be started at all, so the message
  // carries the system error 2 (no such file) instead of an exit status.
  settings.set(AppSettings{.url_opener = (home.root() / "no-such-opener").string()});
  core::App app2({"vellumly"}, settings);
  register_shared_states(app2.states());
  o = run(app2, "open_external", R"({"url":"https://example.org"})");
  ASSERT_EQ(o.kind, core::Outcome::Kind::Error);
  EXPECT_NE(o.value.get<std::string>().find("(os error 2)"), std::string::npos);
}

TEST_F(ShellCommands, IsDebugBuildMatchesTheBuild) {
  // This command answers without registered states or a setup run.
  core::App app({"vellumly"}, settings_from_env());
  EXPECT_EQ(run(app, "is_debug_build", "{}").value, core::Json(core::kDebugBuild));
}

}  // namespace
}  // namespace vellumly::app
