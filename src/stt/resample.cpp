/*
 * Converts samples to 16 kHz by interpolating linearly between the two input samples around each
 * output position.
 */
#include "stt/resample.hpp"

#include <algorithm>
#include <cmath>

#include "stt/constants.hpp"

namespace vellumly::stt {

std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate) {
  if (rate == kTargetRate) return std::vector<float>(samples.begin(), samples.end());
  if (rate == 0 || samples.empty()) return {};
  const double ratio = static_cast<double>(kTargetRate) / static_cast<double>(rate);
  const auto n = static_cast<std::size_t>(std::round(static_cast<double>(samples.size()) * ratio));
  const std::size_t last = samples.size() - 1;
  std::vector<float> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double p = static_cast<double>(i) / ratio;
    const double k = std::floor(p);
    const float f = static_cast<float>(p - k);
    const auto ki = static_cast<std::size_t>(k);
    // Both indexes clamp to the last sample, which upsampling needs: two samples at 8000 Hz give
    // four outputs, and the last one, at position 1.5, would otherwise read index 2.
    const float a = samples[std::min(ki, last)];
    const float b = samples[std::min(ki + 1, last)];
    out.push_back(a + (b - a) * f);
  }
  return out;
}

}  // namespace vellumly::stt
