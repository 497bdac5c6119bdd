#include "common/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace vellumly::common {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer (which may not be buf).
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

std::string last_os_error() { return os_error_text(errno); }

}  // namespace vellumly::common
