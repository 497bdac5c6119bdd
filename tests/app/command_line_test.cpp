/*
 * Checks the command line at three levels. Argument vectors go straight to parse_launch, file
 * names go to choose_file against real files in a temporary home, and the built program is run as
 * a child process whose merged output and exit code are compared. The first two levels pin the
 * exact error texts, the last one the start of what a user sees.
 */
#include "app/command_line.hpp"

#include <gtest/gtest.h>

#include "app/child.hpp"
#include "app/run.hpp"
#include "support/temp_home.hpp"

namespace vellumly::app {
namespace {

namespace fs = std::filesystem;

// The first argument is the program name and is not taken as a file. After "--" even "--serve" is
// a file name, and a lone "-" is a file too, while "-v" is an unknown option.
TEST(CommandLine, OptionsAndFiles) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> error;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {{"vellumly", "a.md", "--serve", "b.md"}, std::nullopt, {"a.md", "b.md"}},
      {{"vellumly", "--", "-dash.md", "--serve"}, std::nullopt, {"-dash.md", "--serve"}},
      {{"vellumly", "-"}, std::nullopt, {"-"}},
      {{"vellumly", "-v"}, "unknown option \"-v\"", {}},
      {{"vellumly", "--frobnicate", "a.md"}, "unknown option \"--frobnicate\"", {}},
      {{"vellumly", "--port"}, "--port needs a number", {}},
      {{"vellumly", "--port=70000"}, "--port needs a number from 0 to 65535, not \"70000\"", {}},
      {{"vellumly", "--test-script", "s.js"}, "--test-script needs --test-hooks", {}},
  };
  for (const auto& c : cases) {
    LaunchOptions out;
    auto error = parse_launch(c.args, out);
    EXPECT_EQ(error, c.error) << c.args.back();
    if (!error) EXPECT_EQ(out.files, c.files) << c.args.back();
  }
}

TEST(CommandLine, ChoosesTheFirstFileFromTheCallersFolder) {
  testing::TempHome home;
  const fs::path dir = home.home() / "notes";
  testing::write_file(dir / "a.md", "a");
  fs::create_directories(dir / "sub");
  // The search stops at the first usable name: "missing.md" and "sub" each leave a problem,
  // "./a.md" is chosen with its "./" removed, and "b.md", which does not exist either, leaves
  // none.
  auto choice = choose_file({"missing.md", "sub", "./a.md", "b.md"}, dir);
  EXPECT_EQ(choice.path, (dir / "a.md").string());
  EXPECT_EQ(choice.problems, (std::vector<std::string>{
                                 "cannot open \"missing.md\": there is no such file",
                                 "cannot open \"sub\": it is a folder; add folders to the library in the window"}));
  EXPECT_TRUE(choice.named_any);
  EXPECT_FALSE(choose_file({}, dir).named_any);
  // An absolute name ignores the caller's folder; the relative one below is looked up in it and
  // not found.
  EXPECT_EQ(choose_file({(dir / "a.md").string()}, "/elsewhere").path, (dir / "a.md").string());
  EXPECT_FALSE(choose_file({"a.md"}, "/elsewhere").path);
}

// The program answers these at once, before it looks for a running instance or its data.
TEST(CommandLine, HelpVersionAndUnknownOptions) {
  testing::TempHome home;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Usage: vellumly [OPTION]... [FILE]\n"},
      {{"--version"}, 0, "Vellumly 1.0.9\n"},
      {{"--serve", "--frobnicate"}, 2, "vellumly: unknown option \"--frobnicate\"\n\nUsage: vellumly"},
      {{"--port", "x"}, 2, "vellumly: --port needs a number from 0 to 65535, not \"x\"\n\nUsage:"},
  };
  for (const auto& c : cases) {
    // The shell receives the program as $0 and the case's arguments as $@. It joins standard error
    // to the one stream Child reads, and exec makes the exit code the program's own.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", VELLUMLY_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::Child child(argv);
    // Output is drained to its end before wait(), so a full pipe cannot keep the program from
    // exiting.
    std::string out;
    while (auto line = child.line(std::chrono::seconds(20))) out += *line + "\n";
    EXPECT_EQ(child.wait(), c.code) << out;
    EXPECT_EQ(out.rfind(c.starts, 0), 0u) << out;
    if (c.args[0] == "--version") EXPECT_EQ(out, c.starts);
  }
  EXPECT_FALSE(fs::exists(home.app_data())) << "answering --help or --version made the data folder";
}

}  // namespace
}  // namespace vellumly::app
