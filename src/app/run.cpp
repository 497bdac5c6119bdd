#include "app/run.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <cstdio>
#include <iostream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/chat_history.hpp"
#include "app/command_line.hpp"
#include "app/commands.hpp"
#include "app/settings.hpp"
#include "app/shared_states.hpp"
#include "core/app.hpp"
#include "app/exit.hpp"
#include "app/migration.hpp"
#include "app/second_start.hpp"
#include "app/setup.hpp"
#include "common/os_error.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"
#include "shell/native_door.hpp"
#include "common/executors.hpp"
#include "platform/dirs.hpp"
#include "platform/thread.hpp"
#include "shell/assets.hpp"
#include "shell/browser_door.hpp"
#include "shell/context.hpp"
#include "shell/core.hpp"

namespace vellumly::app {

std::optional<std::string> parse_launch(const std::vector<std::string>& args, LaunchOptions& out) {
  out = LaunchOptions{};
  if (!args.empty()) out.argv.push_back(args[0]);
  bool options_done = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string> port_text;
    if (options_done || a.empty() || a[0] != '-' || a == "-") {
      out.argv.push_back(a);
      out.files.push_back(a);
    } else if (a == "--") {
      options_done = true;
    } else if (a == "--help" || a == "-h") {
      out.help = true;
    } else if (a == "--version") {
      out.version = true;
    } else if (a == "--serve") {
      out.serve = true;
    } else if (a == "--test-hooks") {
      out.test_hooks = true;
    } else if (a == "--self-test") {
      out.self_test = true;
    } else if (a == "--screenshot") {
      if (i + 1 >= args.size()) return "--screenshot needs a file path";
      out.screenshot = args[++i];
    } else if (a == "--test-script") {
      if (i + 1 >= args.size()) return "--test-script needs a file path";
      out.test_script = args[++i];
    } else if (a == "--port") {
      if (i + 1 >= args.size()) return "--port needs a number";
      port_text = args[++i];
    } else if (a.rfind("--port=", 0) == 0) {
      port_text = a.substr(7);
    } else {
      return "unknown option \"" + a + "\"";
    }
    if (!port_text) continue;
    int port = -1;
    const char* end = port_text->data() + port_text->size();
    auto [p, ec] = std::from_chars(port_text->data(), end, port);
    if (ec != std::errc() || p != end || port < 0 || port > 65535) {
      return "--port needs a number from 0 to 65535, not \"" + *port_text + "\"";
    }
    out.port = port;
  }
  if (out.self_test && !out.test_hooks) return "--self-test needs --test-hooks";
  if (out.test_script && !out.test_hooks) return "--test-script needs --test-hooks";
  return std::nullopt;
}

namespace {

// SIGINT and SIGTERM end the program. The web view's own threads may run with these signals
// unblocked, so a handler (not only sigwait) catches them wherever they land; it writes one byte
// to a pipe that the stopping thread reads.
int g_stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  if (g_stop_pipe[1] >= 0) (void)!write(g_stop_pipe[1], "s", 1);
  errno = saved;
}

bool install_stop_handler() {
  if (pipe2(g_stop_pipe, O_CLOEXEC) != 0) return false;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

// Waits for a stop signal (or wake_stop_waiter) and runs `stop`.
void wait_for_stop_signal(const std::function<void()>& stop) {
  char byte;
  while (read(g_stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  stop();
}

void wake_stop_waiter() { (void)!write(g_stop_pipe[1], "w", 1); }

// Once asked to stop, the program ends within this time even when a command or statement
// does not finish (it may be waiting on a network or a lock that never comes).
constexpr std::chrono::milliseconds kExitDeadline{4500};

// Ends the process when the orderly exit takes longer than kExitDeadline.
class ExitWatchdog {
 public:
  ~ExitWatchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void arm(int exit_code) {
    std::lock_guard lock(mutex_);
    if (thread_.joinable() || done_) return;
    thread_ = std::thread([this, exit_code] {
      std::unique_lock lock(mutex_);
      if (cv_.wait_for(lock, kExitDeadline, [this] { return done_; })) return;
      std::cerr << "vellumly: work still running after the stop request was abandoned\n";
      std::_Exit(exit_code);
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// End-to-end tests shrink the door's limits (never in normal use): VELLUMLY_TEST_DOOR_LIMITS
// holds "name=value" pairs separated by commas; unknown names are ignored.
void apply_test_limits(std::string_view text, shell::DoorLimits& door, shell::CoreOptions& core) {
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view pair = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = pair.substr(0, eq), value = pair.substr(eq + 1);
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || p != value.data() + value.size()) continue;
    const std::chrono::milliseconds ms(n);
    if (name == "idle_ms") door.idle_timeout = ms;
    else if (name == "request_ms") door.request_timeout = ms;
    else if (name == "hello_ms") door.socket_hello_timeout = ms;
    else if (name == "send_ms") door.send_timeout = ms;
    else if (name == "page_send_ms") door.page_send_timeout = ms;
    else if (name == "connections") door.max_connections = n;
    else if (name == "sql_ms") core.sql_time_limit = ms;
    else if (name == "message_bytes") door.max_socket_message = n;
    else if (name == "greeting_sockets") door.max_greeting_sockets = n;
  }
}

// Starts this program again in place of this process, with the same arguments.
[[noreturn]] void exec_self(const std::vector<std::string>& original_argv) {
  // Nothing this process holds may leak into the new one: the door's socket above all.
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(fds)) {
      int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != dirfd(fds)) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    closedir(fds);
  }
  std::vector<char*> args;
  for (const auto& a : original_argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  execv(kSelfExecutable, args.data());
  std::cerr << "vellumly: restart failed: " << common::os_error_text(errno) << "\n";
  std::_Exit(1);
}

}  // namespace

int app_run(int argc, char** argv) {
  common::set_thread_name("main");
  signal(SIGPIPE, SIG_IGN);
  if (!install_stop_handler()) {
    std::cerr << "vellumly: cannot watch for stop signals: " << common::os_error_text(errno) << "\n";
    return 1;
  }

  const std::vector<std::string> original_argv(argv, argv + argc);
  LaunchOptions launch;
  if (auto err = parse_launch(original_argv, launch)) {
    std::cerr << "vellumly: " << *err << "\n\n" << usage_text(original_argv.empty() ? "" : original_argv[0]);
    return kExitUsage;
  }
  if (launch.help) {
    std::cout << usage_text(original_argv.empty() ? "" : original_argv[0]);
    return 0;
  }
  if (launch.version) {
    std::cout << "Vellumly " << shell::kAppVersion << "\n";
    return 0;
  }

  // 1. Data folders of the old identifier, before anything else.
  auto env = platform::process_env();
  migrate_legacy_data_dirs({platform::roaming_data_root(env), platform::local_data_root(env),
                            platform::roaming_data_root(env), platform::local_data_root(env)},
                           std::cerr);

  // A later start hands its file to the running instance and ends here. The file is found from
  // this start's own folder and handed over as an absolute path: the running instance's folder
  // is not the one the user typed it in.
  std::error_code cwd_error;
  const std::filesystem::path cwd = std::filesystem::current_path(cwd_error);
  const FileChoice file = choose_file(launch.files, cwd);
  for (const auto& problem : file.problems) std::cerr << "vellumly: " << problem << "\n";
  std::vector<std::string> handed{launch.argv.empty() ? std::string("vellumly") : launch.argv[0]};
  if (file.path) handed.push_back(*file.path);
  auto claim = platform::InstanceClaim::claim(platform::runtime_dir(env), {handed, cwd.string()});
  if (std::holds_alternative<platform::HandedOver>(claim)) {
    if (file.named_any && !file.path) {
      std::cerr << "vellumly: Vellumly is already running; its window came forward, but no file was opened\n";
      return kExitFileNotOpened;
    }
    std::cerr << "vellumly: Vellumly is already running; "
              << (file.path ? "its window opened " + *file.path : std::string("its window came forward")) << "\n";
    return 0;
  }
  std::unique_ptr<platform::InstanceServer> instance;
  if (auto* failed = std::get_if<platform::ClaimFailed>(&claim)) {
    std::cerr << "vellumly: single instance: " << failed->message << "\n";
    // Two programs on one data folder would write over each other's files.
    if (failed->held_by_another) return kExitNotAnswering;
    // Without the lock a later start cannot find us; the program still works on its own.
  } else {
    instance = std::move(std::get<std::unique_ptr<platform::InstanceServer>>(claim));
  }
  // The first start opens the file it found (absolute, so a later change of folder cannot move it).
  launch.argv.resize(std::min<std::size_t>(launch.argv.size(), 1));
  if (file.path) launch.argv.push_back(*file.path);

  // 2-4. The application with its shared states; the dispatcher is the command table.
  core::App app(launch.argv, settings_from_env(env, launch.test_hooks));
  register_shared_states(app.states());

  // 5. The application context, built on a thread with a large stack.
  std::optional<shell::AppContext> context;
  auto outcome = platform::run_on_thread_with_stack(platform::kContextThreadStack, [&] {
    shell::ContextSettings settings;
    if (auto v = env("VELLUMLY_UPDATE_ENDPOINT"); v && !v->empty()) settings.update_endpoint = *v;
    if (auto v = env("VELLUMLY_UPDATE_PUBKEY")) settings.update_pubkey = *v;
    if (auto v = env("VELLUMLY_UPDATE_INSTALL_DIR")) settings.update_install_dir = *v;
    if (auto v = env("VELLUMLY_CA_FILE")) settings.ca_file = *v;
    context = shell::generated_context(shell::embedded_assets(), settings);
  });
  if (!outcome.started) {
    std::cerr << "vellumly: " << outcome.message << "\n";
    return kContextPanicExit;
  }
  if (outcome.failed || !context) {
    std::cerr << "vellumly: creating the generated application context panicked: " << outcome.message << "\n";
    return kContextPanicExit;
  }

  // 6. The shell and its doors. The window shows what the browser door serves.
  // Declared before the doors: it must outlive their teardown.
  ExitWatchdog watchdog;
  shell::CoreOptions core_options{launch.test_hooks};
  shell::DoorLimits limits;
  if (launch.test_hooks) {
    if (auto v = env("VELLUMLY_TEST_DOOR_LIMITS")) apply_test_limits(*v, limits, core_options);
  }
  core_options.max_page_message = limits.max_socket_message;
  shell::ShellCore core(app, commands(), std::move(*context), chat_history_database(), core_options);
  shell::BrowserDoor door(core, shell::new_launch_token(), limits);
  std::string error;
  if (!door.bind(launch.port.value_or(shell::default_port()), error)) {
    std::cerr << "vellumly: " << error << "\n";
    return 1;
  }

  std::unique_ptr<shell::NativeWindow> window;
  if (!launch.serve && shell::display_available()) {
    shell::NativeOptions options;
    options.origin = door.origin();
    options.launch_url = door.launch_url();
    options.web_data_dir = (app.data_dir() ? *app.data_dir() : platform::runtime_dir(env)) / kWebViewFolder;
    options.open_external = [&app](const std::string& url) {
      std::vector<std::string> opener{app.settings().get<AppSettings>().url_opener, url};
      app.workers().post([opener] { platform::run_and_wait(opener, platform::Output::Discard); });
    };
    options.self_test = launch.self_test;
    options.console_to_stdout = launch.test_hooks && env("VELLUMLY_TEST_CONSOLE").value_or("") == "1";
    if (launch.screenshot) options.screenshot = std::filesystem::path(*launch.screenshot);
    if (launch.test_script) {
      std::ifstream in(*launch.test_script, std::ios::binary);
      if (!in) {
        std::cerr << "vellumly: cannot read the test script " << *launch.test_script << "\n";
        return 1;
      }
      options.test_script = std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string why;
    window = shell::load_native_window(core, std::move(options), why);
    if (!window) {
      std::cerr << "vellumly: " << why << "; serving to a browser instead\n";
    } else if (!window->open()) {
      std::cerr << "vellumly: the window could not open on this display; serving to a browser instead\n";
      window.reset();
    }
  }

  core.set_restart_handler([&] {
    if (instance) instance->release();
    on_exit(app);
    exec_self(original_argv);
  });

  // 7. The set-up step, then serving.
  setup_application(app);
  if (instance) {
    shell::NativeWindow* host = window.get();
    instance->serve([&app, host](platform::HandOver handed) {
      on_second_instance(app, handed.argv, handed.cwd, [host] {
        if (host) host->focus();
      });
    });
  }

  int exit_code = 0;
  std::atomic<bool> ending{false};
  auto stop = [&] {
    ending = true;
    watchdog.arm(exit_code);
    if (window) window->quit();
    door.stop();
  };
  std::thread stopper([&] { wait_for_stop_signal(stop); });
  if (window) {
    // The end-to-end tests of the window talk to the same door as its page.
    if (launch.test_hooks) std::cout << door.launch_url() << std::endl;
    std::thread serving([&door] { door.run(); });
    exit_code = window->run();
    door.stop();
    serving.join();
  } else {
    std::cout << door.launch_url() << std::endl;
    std::cerr << "vellumly: serving on " << door.origin() << "; open the address above in a browser\n";
    door.run();
  }
  // The doors have ended (window closed, a signal, or the door could not serve): wake the
  // signal thread if it still waits, stop taking commands and let running ones finish.
  if (!ending) wake_stop_waiter();
  stopper.join();
  if (instance) instance->release();
  on_exit(app);
  core.shutdown();
  app.shutdown();
  on_exit(app);
  return exit_code;
}

}  // namespace vellumly::app
