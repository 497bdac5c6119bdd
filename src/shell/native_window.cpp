#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "shell/native_door.hpp"

namespace vellumly::shell {

namespace {

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

bool display_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

NavigationVerdict navigation_verdict(const std::string& uri, const std::string& origin, bool main_frame) {
  if (uri == origin || starts_with(uri, origin + "/") || starts_with(uri, origin + "?")) return NavigationVerdict::Allow;
  // Previews show documents the page made itself; they stay inside the page's own origin.
  if (!main_frame && (starts_with(uri, "blob:" + origin + "/") || uri == "about:blank" || uri == "about:srcdoc")) {
    return NavigationVerdict::Allow;
  }
  if (main_frame && (starts_with(uri, "https://") || starts_with(uri, "http://"))) return NavigationVerdict::OpenExternally;
  // The problem report's e-mail link goes to the desktop's mail program; the page stays. The
  // link travels as one argument, so no character in it can add another.
  if (main_frame && starts_with(uri, "mailto:")) return NavigationVerdict::OpenExternally;
  return NavigationVerdict::Block;
}

std::vector<std::filesystem::path> window_icon_candidates(const std::filesystem::path& program_dir,
                                                          const std::string& app_id) {
  std::vector<std::filesystem::path> out;
  for (const char* size : {"256x256", "128x128", "64x64", "48x48"}) {
    const auto tail = std::filesystem::path("share/icons/hicolor") / size / "apps" / (app_id + ".png");
    out.push_back(program_dir / "../.." / tail);
    out.push_back(program_dir / tail);
  }
  return out;
}

std::filesystem::path window_module_path() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path(".") : self.parent_path()) / kWindowModuleName;
}

std::unique_ptr<NativeWindow> load_native_window(ShellCore& core, NativeOptions options, std::string& error) {
  // GTK cannot be unloaded, so the module stays for the life of the process once loaded.
  static std::mutex mutex;
  static WindowFactory factory = nullptr;
  std::lock_guard lock(mutex);
  if (!factory) {
    const auto path = window_module_path();
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!module) {
      const char* why = dlerror();
      error = "cannot load the window module: " + std::string(why ? why : path.string());
      return nullptr;
    }
    factory = reinterpret_cast<WindowFactory>(dlsym(module, kWindowFactorySymbol));
    if (!factory) {
      error = "the window module " + path.string() + " has no " + kWindowFactorySymbol;
      return nullptr;
    }
  }
  return std::unique_ptr<NativeWindow>(factory(core, std::move(options)));
}

}  // namespace vellumly::shell
