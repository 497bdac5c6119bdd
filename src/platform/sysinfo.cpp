#include "platform/sysinfo.hpp"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace vellumly::platform {

std::uint64_t total_physical_memory() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0;
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

unsigned logical_processors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

std::string machine_arch() {
  struct utsname u {};
  if (uname(&u) != 0) return "x86_64";
  return u.machine;
}

}  // namespace vellumly::platform
