// GPU detection: the server program lists its devices; we keep at most one worth offloading to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumly::llm {

struct GpuDevice {
  std::string id;
  std::string name;
  std::uint64_t total_vram_mib = 0;
  std::uint64_t free_vram_mib = 0;
  bool operator==(const GpuDevice&) const = default;
};

// One line of "--list-devices" output; none when it is not a device line.
std::optional<GpuDevice> parse_device_line(std::string_view line);
bool is_integrated_gpu_name(std::string_view name);
// The device to use from the whole output: no software renderer, enough free memory, a
// discrete device before an integrated one, the most free memory (the later one on a tie).
std::optional<GpuDevice> choose_gpu(std::string_view output);

}  // namespace vellumly::llm
