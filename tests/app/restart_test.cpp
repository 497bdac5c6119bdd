#include <gtest/gtest.h>

#include "app/child.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"

namespace vellumly::app {
namespace {

// "plugin:process|restart" lets go of the single-instance lock and starts the program again in
// the same process: the new start takes the lock and serves again.
TEST(ProcessRestart, ProgramStartsAgainAndTakesTheInstanceLockBack) {
  testing::TempHome home;
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  testing::Child program({VELLUMLY_BINARY, "--serve", "--port", "0", "--test-hooks"});
  auto url = program.line();
  ASSERT_TRUE(url);
  const std::string token = url->substr(url->find("token=") + 6);
  const int port = std::stoi(url->substr(url->rfind(':') + 1));
  // The call never answers: the program starts again instead.
  testing::raw_exchange(port,
                        testing::request_text("POST", "/ipc/plugin:process%7Crestart", port,
                                              "Authorization: Bearer " + token + "\r\n", "{}"),
                        std::chrono::seconds(2));

  auto again = program.line();
  ASSERT_TRUE(again) << "the program did not start again";
  EXPECT_NE(*again, *url) << "a new start has a new launch token";
  // A later start now finds the restarted program and hands over to it.
  testing::Child later({VELLUMLY_BINARY});
  EXPECT_EQ(later.wait(), 0);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
}

}  // namespace
}  // namespace vellumly::app
