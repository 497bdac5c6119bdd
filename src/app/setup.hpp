// The set-up step: runs once, before the page's first command.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vellumly::app {

class App;

// The first argument after the program's own path that does not begin with "-" and names an
// existing regular file (links followed), exactly as typed.
std::optional<std::string> first_file_argument(const std::vector<std::string>& argv);

void setup_application(App& app);

}  // namespace vellumly::app
