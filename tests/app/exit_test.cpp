#include "app/exit.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "app/settings.hpp"
#include "core/app.hpp"
#include "app/child.hpp"
#include "platform/process_group.hpp"
#include "support/temp_home.hpp"

namespace vellumly::app {
namespace {

bool gone(pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty() || stat[stat.rfind(')') + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Exit, KillsEveryRegisteredProcessTreeOnce) {
  testing::TempHome home;
  core::App app({"vellumly"}, settings_from_env());
  // Two engine-like trees: a leader with a grandchild each.
  testing::Child a({"sh", "-c", "sleep 300 & echo $!; wait"});
  testing::Child b({"sh", "-c", "sleep 300 & echo $!; wait"});
  auto a_child = a.line();
  auto b_child = b.line();
  ASSERT_TRUE(a_child && b_child);
  testing::Child bystander({"sh", "-c", "echo up; sleep 300"});
  ASSERT_TRUE(bystander.line());

  platform::server_pid_registry().add(static_cast<std::uint32_t>(a.pid()));
  platform::server_pid_registry().add(static_cast<std::uint32_t>(b.pid()));
  on_exit(app);
  EXPECT_EQ(a.wait(), -1);  // killed by a signal
  EXPECT_EQ(b.wait(), -1);
  EXPECT_TRUE(gone(std::stoi(*a_child)));
  EXPECT_TRUE(gone(std::stoi(*b_child)));
  EXPECT_FALSE(platform::server_pid_registry().contains(static_cast<std::uint32_t>(a.pid())));
  // The second run (exit after the exit request) finds nothing; an unregistered tree lives on.
  on_exit(app);
  EXPECT_EQ(kill(bystander.pid(), 0), 0);
}

TEST(Exit, AProcessThatAlreadyEndedIsNotSignalled) {
  testing::Child done({"true"});
  platform::PidFd fd(done.pid());
  ASSERT_EQ(done.wait(), 0);  // reaped: its pid may now belong to anyone
  EXPECT_FALSE(fd.alive());
  EXPECT_FALSE(platform::kill_process_tree(fd));
}

}  // namespace
}  // namespace vellumly::app
