/*
 * Answers questions about the machine's memory, processors and architecture from system calls and
 * sysfs, reading them afresh on each call.
 */
#include "platform/sysinfo.hpp"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace vellumly::platform {

std::uint64_t total_physical_memory() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0;
  // totalram counts units of mem_unit bytes; it is widened first so the product is computed in 64
  // bits.
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

unsigned logical_processors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

unsigned physical_cores() {
  std::set<std::pair<std::string, std::string>> cores;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/devices/system/cpu", ec)) {
    const std::string name = entry.path().filename().string();
    // Keeps "cpu0" or "cpu12" and skips "cpu", "cpufreq" and "cpuidle".
    if (name.size() < 4 || name.rfind("cpu", 0) != 0 || name.find_first_not_of("0123456789", 3) != std::string::npos) continue;
    std::ifstream package(entry.path() / "topology" / "physical_package_id");
    std::ifstream core(entry.path() / "topology" / "core_id");
    std::string p, c;
    // Core ids can repeat between packages, so the pair is the key: two threads with (0, 3) count
    // once, while (0, 3) and (1, 3) count as two.
    if (package >> p && core >> c) cores.emplace(p, c);
  }
  return static_cast<unsigned>(cores.size());
}

std::string machine_arch() {
  struct utsname u {};
  if (uname(&u) != 0) return "x86_64";
  return u.machine;
}

}  // namespace vellumly::platform
