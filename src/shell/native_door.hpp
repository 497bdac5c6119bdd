// The native door: one GTK 3 window "main" with a WebKitGTK web view that shows the page the
// browser door serves on the loopback address (docs/architecture.md says why). The window adds
// what a browser cannot: native file dialogs, zoom, drag and drop with real paths, coming to
// the front on a second start, and ending the program when it closes.
//
// Everything GTK runs on the thread that called run(). Commands never do: they arrive through
// the door's HTTP threads; work a command asks of the window is posted to the GTK thread and
// waited for.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/core.hpp"
#include "shell/window_host.hpp"

namespace vellumly::shell {

// Events for the page while something is dragged over the window.
inline constexpr const char* kDragEnterEvent = "vellumly://drag-enter";
inline constexpr const char* kDragOverEvent = "vellumly://drag-over";
inline constexpr const char* kDragDropEvent = "vellumly://drag-drop";
inline constexpr const char* kDragLeaveEvent = "vellumly://drag-leave";

// A closing page stores unsaved text in local storage and IndexedDB; this bounds the wait for it
// so a page that hangs cannot keep the window open.
inline constexpr std::chrono::milliseconds kCloseWait{3000};

// The function the page offers for its own close path: it stores what is unsaved and resolves
// with false when the user chose to keep the window open.
inline constexpr const char* kPageCloseFunction = "vellumlyClose";

// The window's icon, looked up beside the program as installed (../../share/icons) and in the
// build tree (share/icons).
std::vector<std::filesystem::path> window_icon_candidates(const std::filesystem::path& program_dir,
                                                          const std::string& app_id);

struct NativeOptions {
  std::string origin;      // the door's origin; the only one the window may show
  std::string launch_url;  // what the window loads first
  // Where the web view keeps local storage and its caches between starts.
  std::filesystem::path web_data_dir;
  // Opens an http(s) link in the user's browser.
  std::function<void(const std::string&)> open_external;
  // Self-test: once the page is up, drive an invoke, an event and a channel through the real
  // bridge, print the result on standard output, optionally save a screenshot, and close.
  bool self_test = false;
  std::optional<std::filesystem::path> screenshot;
  // Test hooks only: a script run in the page before its own scripts, on every load.
  std::optional<std::string> test_script;
  // Test hooks only: the page's console goes to standard output (benchmarks read it there).
  bool console_to_stdout = false;
  // How long a closing window waits for the page to store its unsaved text before it goes.
  std::chrono::milliseconds close_wait{kCloseWait};
};

// True when a display server is reachable through the environment.
bool display_available();

// The decision for a navigation of the web view, kept apart from GTK so it can be tested.
enum class NavigationVerdict { Allow, OpenExternally, Block };
NavigationVerdict navigation_verdict(const std::string& uri, const std::string& origin, bool main_frame);

// What the program asks of the window.
class NativeWindow : public WindowHost {
 public:
  // Initialises GTK and opens the window; false when GTK cannot start (no usable display).
  virtual bool open() = 0;
  // Runs the window until it is closed (or quit()). Returns the self-test's exit code (0 when no
  // self-test ran).
  virtual int run() = 0;
  // Closes the window from any thread.
  virtual void quit() = 0;
};

// The window module: the GTK and WebKit stack is loaded only by a start that opens a window, so
// a start that serves to a browser neither maps nor relocates it.
inline constexpr const char* kWindowModuleName = "vellumly-window.so";
inline constexpr const char* kWindowFactorySymbol = "vellumly_create_native_window";
using WindowFactory = NativeWindow* (*)(ShellCore& core, NativeOptions&& options);

// Where the window module lies: beside the running program.
std::filesystem::path window_module_path();

// Loads the window module (once per process) and makes the window; null with `error` set when
// the module cannot be loaded.
std::unique_ptr<NativeWindow> load_native_window(ShellCore& core, NativeOptions options, std::string& error);

// The window itself, built into the window module.
class NativeDoor : public NativeWindow {
 public:
  NativeDoor(ShellCore& core, NativeOptions options);
  ~NativeDoor() override;
  NativeDoor(const NativeDoor&) = delete;
  NativeDoor& operator=(const NativeDoor&) = delete;

  bool open() override;
  int run() override;
  void quit() override;

  json::Json run_dialog(const DialogRequest& request) override;
  void set_zoom(double factor) override;
  void focus() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumly::shell
