#include "app/stale_engines.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/proc_list.hpp"
#include "support/temp_home.hpp"

namespace vellumly::app {
namespace {

namespace fs = std::filesystem;

TEST(ProcessCsv, ParsesQuotedRowsAndSkipsTheRest) {
  const std::string text =
      "#TYPE Selected.Microsoft.Management.Infrastructure.CimInstance\r\n"
      "\"ProcessId\",\"ParentProcessId\",\"CommandLine\"\r\n"
      "\"4242\",\"17\",\"llama-server -m \"\"/m/a b.gguf\"\" --x\"\r\n"
      "\"5\",\"+6\",\"a,b\"\r\n"
      "\"7\",\"8\"\r\n"
      "   \r\n"
      "\"9\"\r\n"
      "\"1a\",\"2\",\"x\"\r\n"
      "\"-1\",\"2\",\"x\"\r\n"
      "\" 1\",\"2\",\"x\"\r\n"
      "\"4294967296\",\"2\",\"x\"\r\n"
      "\"4294967295\",\"0\",\"max\",\"ignored\"\r\n"
      "\"10\",\"11\",\"unterminated, quote\r\n";
  const std::vector<ProcessRecord> expected = {
      {4242, 17, "llama-server -m \"/m/a b.gguf\" --x"},
      {5, 6, "a,b"},
      {7, 8, ""},
      {4294967295u, 0, "max"},
      {10, 11, "unterminated, quote"},
  };
  EXPECT_EQ(parse_process_csv(text), expected);
  // Plain line feeds and no final break read the same.
  std::string lf = text;
  std::erase(lf, '\r');
  lf.pop_back();
  EXPECT_EQ(parse_process_csv(lf), expected);
  EXPECT_TRUE(parse_process_csv("").empty());
}

TEST(StaleEngines, OnlyOrphansOfOurModelsFolderAreStale) {
  const std::string models = "/home/u/.local/share/com.tolemlabs.vellumly/models";
  const std::set<std::uint32_t> instances = {100};
  const std::vector<ProcessRecord> rows = {
      {1, 1, "llama-server -m " + models + "/a.gguf --port 1"},        // orphan: stale
      {2, 100, "llama-server -m " + models + "/a.gguf"},               // its instance runs
      {3, 1, "llama-server -m /home/u/.local/share/com.tolemlabs.vellumly/models-old/a.gguf"},
      {4, 1, "llama-server -m /home/u/.local/share/com.tolemlabs.Vellumly/models/a.gguf"},
      {5, 1, "llama-server -m /srv/other/models/a.gguf"},
      {6, 999, "llama-server --model=" + models + "/b.gguf"},         // parent is something else
  };
  EXPECT_EQ(stale_engine_pids(rows, models, instances), (std::vector<std::uint32_t>{1, 6}));
}

// Real processes named llama-server, made from a copy of the shell running this script.
constexpr const char* kEngineScript = "read line";

class StaleEngineProcesses : public ::testing::Test {
 protected:
  testing::TempHome home;
  fs::path bin = home.root() / "bin";
  fs::path engine = bin / "llama-server";
  fs::path models = home.app_data() / "models";
  std::vector<pid_t> started;

  void SetUp() override {
    fs::create_directories(bin);
    fs::copy_file("/bin/sh", engine);
    fs::permissions(engine, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(home.root(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  }
  void TearDown() override {
    for (pid_t pid : started) kill(pid, SIGKILL);
  }

  // An engine whose command line names `model`; orphaned (adopted by another process) or our
  // own child. Returns its pid.
  pid_t spawn_engine(const std::string& model, bool orphan, std::optional<uid_t> as_user = std::nullopt) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t first = fork();
    if (first == 0) {
      close(fds[0]);
      if (as_user && (setgid(*as_user) != 0 || setuid(*as_user) != 0)) _exit(1);
      if (orphan) {
        pid_t second = fork();
        if (second != 0) {
          (void)!write(fds[1], &second, sizeof second);
          _exit(0);
        }
      } else {
        pid_t self = getpid();
        (void)!write(fds[1], &self, sizeof self);
      }
      close(fds[1]);
      setpgid(0, 0);
      // The shell waits in `read` on a pipe it holds both ends of: it never forks, so no
      // short-lived copy of it (a child before it becomes `sleep`) shows up in a listing.
      int idle[2];
      if (pipe(idle) != 0 || dup2(idle[0], STDIN_FILENO) < 0) _exit(1);
      execl(engine.c_str(), "llama-server", "-c", kEngineScript, "engine", "-m", model.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    pid_t pid = -1;
    (void)!read(fds[0], &pid, sizeof pid);
    close(fds[0]);
    if (orphan) waitpid(first, nullptr, 0);
    started.push_back(pid);
    return pid;
  }

  static bool running(pid_t pid) {
    // A killed child of ours stays a zombie until reaped; reap it so it counts as gone.
    waitpid(pid, nullptr, WNOHANG);
    for (int i = 0; i < 100; ++i) {
      std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
      if (stat.empty()) return false;
      auto state = stat[stat.rfind(')') + 2];
      if (state == 'Z' || state == 'X') return false;
      return true;
    }
    return true;
  }

  // How long a started engine may take to become llama-server on a busy machine.
  static constexpr std::chrono::seconds kExecLimit{10};

  static void wait_for_exe(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kExecLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      // The new program's arguments are set up after its executable is: wait for both.
      auto exe = platform::process_executable(static_cast<std::uint32_t>(pid));
      if (exe && exe->filename() == "llama-server" &&
          !testing::read_file("/proc/" + std::to_string(pid) + "/cmdline").empty()) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

TEST_F(StaleEngineProcesses, OrphanIsKilledAndEveryOtherEngineSurvives) {
  const pid_t orphan = spawn_engine(models.string() + "/a.gguf", true);
  const pid_t ours = spawn_engine(models.string() + "/a.gguf", false);
  const pid_t old_folder = spawn_engine(models.string() + "-old/a.gguf", true);
  std::string upper = models.string();
  upper.replace(upper.find("com.tolemlabs.vellumly"), 22, "COM.TOLEMLABS.VELLUMLY");
  const pid_t other_case = spawn_engine(upper + "/a.gguf", true);
  std::optional<pid_t> other_user;
  if (geteuid() == 0) other_user = spawn_engine(models.string() + "/a.gguf", true, 65534);
  for (pid_t p : started) wait_for_exe(p);

  // The test program stands for this program: its own child has a living parent.
  auto killed = clean_stale_engines(models, "/proc/self/exe");
  EXPECT_EQ(killed, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(orphan)}));
  for (int i = 0; i < 100 && running(orphan); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(running(orphan));
  EXPECT_TRUE(running(ours));
  EXPECT_TRUE(running(old_folder));
  EXPECT_TRUE(running(other_case));
  if (other_user) EXPECT_TRUE(running(*other_user));
  else GTEST_LOG_(INFO) << "not root: the other-user engine is covered by the listing filter only";
}

TEST_F(StaleEngineProcesses, ListingIsFilteredByExecutableAndUser) {
  const pid_t orphan = spawn_engine(models.string() + "/a.gguf", true);
  wait_for_exe(orphan);
  auto csv = platform::list_processes_csv({"llama-server", getuid()});
  ASSERT_TRUE(csv);
  // Other tests may run engines of their own at the same time: keep the rows of this one.
  auto rows = parse_process_csv(*csv);
  std::erase_if(rows, [&](const ProcessRecord& r) { return r.command_line.find(models.string() + "/") == std::string::npos; });
  ASSERT_EQ(rows.size(), 1u) << *csv;
  EXPECT_EQ(rows[0].process_id, static_cast<std::uint32_t>(orphan));
  EXPECT_EQ(rows[0].command_line, "llama-server -c " + std::string(kEngineScript) + " engine -m " + models.string() + "/a.gguf");
  for (const auto& r : parse_process_csv(*platform::list_processes_csv({"llama-server", getuid() + 1}))) {
    EXPECT_NE(r.process_id, static_cast<std::uint32_t>(orphan));
  }
}

}  // namespace
}  // namespace vellumly::app
