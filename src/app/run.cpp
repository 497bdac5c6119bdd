#include "app/run.hpp"

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <thread>

#include "app/app.hpp"
#include "app/migration.hpp"
#include "app/setup.hpp"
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
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string> port_text;
    if (a == "--serve") {
      out.serve = true;
    } else if (a == "--test-hooks") {
      out.test_hooks = true;
    } else if (a == "--port") {
      if (i + 1 >= args.size()) return "--port needs a number";
      port_text = args[++i];
    } else if (a.rfind("--port=", 0) == 0) {
      port_text = a.substr(7);
    } else {
      out.argv.push_back(a);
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
  return std::nullopt;
}

namespace {

// Ends the door on SIGINT or SIGTERM. The signals are blocked in every thread before any is
// started, so only this one receives them.
void wait_for_stop_signal(shell::BrowserDoor& door) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
  door.stop();
}

}  // namespace

int app_run(int argc, char** argv) {
  common::set_thread_name("main");
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  LaunchOptions launch;
  if (auto err = parse_launch(std::vector<std::string>(argv, argv + argc), launch)) {
    std::cerr << "vellumly: " << *err << "\n";
    return 2;
  }

  // 1. Data folders of the old identifier, before anything else.
  auto env = platform::process_env();
  migrate_legacy_data_dirs({platform::roaming_data_root(env), platform::local_data_root(env),
                            platform::roaming_data_root(env), platform::local_data_root(env)},
                           std::cerr);

  // 2-4. The application with its shared states; the dispatcher is the command table.
  App app(launch.argv, Settings::from_env(env));
  register_shared_states(app.states());

  // 5. The application context, built on a thread with a large stack.
  std::optional<shell::AppContext> context;
  auto outcome = platform::run_on_thread_with_stack(platform::kContextThreadStack, [&] {
    shell::ContextSettings settings;
    if (auto v = env("VELLUMLY_UPDATE_ENDPOINT"); v && !v->empty()) settings.update_endpoint = *v;
    if (auto v = env("VELLUMLY_UPDATE_PUBKEY")) settings.update_pubkey = *v;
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

  // 6. The shell and its door.
  shell::ShellCore core(app, std::move(*context), shell::CoreOptions{launch.test_hooks});
  shell::BrowserDoor door(core, shell::new_launch_token());
  std::string error;
  if (!door.bind(launch.port.value_or(shell::default_port()), error)) {
    std::cerr << "vellumly: " << error << "\n";
    return 1;
  }

  // 7. The set-up step, then serving.
  setup_application(app);
  std::cout << door.launch_url() << std::endl;
  std::cerr << "vellumly: serving on " << door.origin() << "; open the address above in a browser\n";

  std::thread stopper([&door] { wait_for_stop_signal(door); });
  door.run();
  // The door has ended (on a signal, or because it could not serve): wake the signal thread if
  // it still waits, stop taking commands and let running ones finish.
  pthread_kill(stopper.native_handle(), SIGTERM);
  core.close_pages();
  app.shutdown();
  stopper.join();
  return 0;
}

}  // namespace vellumly::app
