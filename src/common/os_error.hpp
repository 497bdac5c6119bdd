#pragma once

#include <string>

namespace vellumly::common {

// The system's text for an error number followed by " (os error N)", as users see it.
std::string os_error_text(int err);

// os_error_text(errno)
std::string last_os_error();

}  // namespace vellumly::common
