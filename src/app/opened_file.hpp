#pragma once

#include <optional>
#include <string>

#include "common/guarded.hpp"

namespace vellumly::app {

// The file named on the command line at start, exactly as it was typed; taken out once by the
// front end.
struct OpenedFile {
  common::Guarded<std::optional<std::string>> path{"opened file"};
};

}  // namespace vellumly::app
