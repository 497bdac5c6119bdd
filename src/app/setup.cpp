#include "app/setup.hpp"

#include <sys/stat.h>

#include "app/app.hpp"
#include "app/opened_file.hpp"

namespace vellumly::app {

std::optional<std::string> first_file_argument(const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.empty() || a[0] == '-' || a.find('\0') != std::string::npos) continue;
    struct stat st {};
    if (stat(a.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) return a;
  }
  return std::nullopt;
}

void setup_application(App& app) {
  if (auto file = first_file_argument(app.argv())) {
    if (auto* opened = app.states().find<OpenedFile>()) {
      try {
        opened->path.with([&](std::optional<std::string>& slot) { slot = *file; });
      } catch (const common::Poisoned&) {
        // The path is not stored; start-up goes on.
      }
    }
  }
}

}  // namespace vellumly::app
