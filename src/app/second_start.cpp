#include "app/second_start.hpp"

#include "core/app.hpp"
#include "app/setup.hpp"

namespace vellumly::app {

void on_second_instance(core::App& app, const std::vector<std::string>& argv, const std::string&,
                        const std::function<void()>& focus) {
  auto file = first_file_argument(argv);
  if (focus) focus();
  if (file) app.emit(kOpenFileEvent, core::Json(*file));
}

}  // namespace vellumly::app
