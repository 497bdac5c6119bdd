#include "app/second_start.hpp"

#include "app/command_line.hpp"
#include "core/app.hpp"

namespace vellumly::app {

void on_second_instance(core::App& app, const std::vector<std::string>& argv, const std::string& cwd,
                        const std::function<void()>& focus) {
  // A later start sends its file as an absolute path; a relative one (from an older sender) is
  // found from the folder that start was made in, never from this instance's.
  std::vector<std::string> files;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (!argv[i].empty() && argv[i][0] != '-') files.push_back(argv[i]);
  }
  auto file = choose_file(files, cwd);
  if (focus) focus();
  if (file.path) app.emit(kOpenFileEvent, core::Json(*file.path));
}

}  // namespace vellumly::app
