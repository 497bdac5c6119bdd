// The whole life of the program: start-up in its fixed order, serving, orderly exit.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vellumly::app {

struct LaunchOptions {
  bool serve = false;             // --serve: the browser door alone
  std::optional<int> port;        // --port N (0 picks a free port)
  bool test_hooks = false;        // --test-hooks: operations the end-to-end tests drive
  bool self_test = false;         // --self-test (with --test-hooks): the window drives its page and closes
  std::optional<std::string> screenshot;  // --screenshot PATH: the self-test saves the window's picture
  std::optional<std::string> test_script;  // --test-script PATH (with --test-hooks): run in the window's page
  bool help = false;                       // --help
  bool version = false;                    // --version
  std::vector<std::string> argv;  // the program's path and the file arguments
  std::vector<std::string> files;  // the file arguments alone
};

// Parses the command line; an error text for an unknown or malformed option.
std::optional<std::string> parse_launch(const std::vector<std::string>& args, LaunchOptions& out);

// Exit code 101: building the application context failed.
inline constexpr int kContextPanicExit = 101;

int app_run(int argc, char** argv);

}  // namespace vellumly::app
