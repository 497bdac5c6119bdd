// A later start of the program while it runs: the later process hands its arguments over and
// exits; this instance comes to the front and opens the first file named.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vellumly::core {
class App;
}  // namespace vellumly::core

namespace vellumly::app {

inline constexpr const char* kOpenFileEvent = "open-file";

// `focus` brings the main window forward (a no-op without a window). Emits "open-file" with the
// first argument after the program path that does not begin with "-" and names an existing
// regular file, tested against the later start's working folder `cwd` and sent as an absolute
// path.
void on_second_instance(core::App& app, const std::vector<std::string>& argv, const std::string& cwd,
                        const std::function<void()>& focus);

}  // namespace vellumly::app
