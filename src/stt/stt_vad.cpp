/*
 * Tells speech from background noise by comparing a frame's level with a threshold drawn from
 * recent quiet frames.
 */
#include "stt/stt_vad.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "stt/constants.hpp"

namespace vellumly::stt {

float frame_level(std::span<const float> frame) {
  float sum = -0.0f;
  for (float s : frame) sum += s * s;
  // An empty frame would divide zero by zero and give NaN.
  return std::sqrt(sum / static_cast<float>(frame.size()));
}

float noise_threshold(std::span<const float> levels) {
  if (levels.empty()) return kThresholdFloor;
  std::vector<float> sorted(levels.begin(), levels.end());
  std::sort(sorted.begin(), sorted.end());
  // For 11 levels the index is 10 * 20 / 100 = 2, the third lowest.
  const float estimate = sorted[(sorted.size() - 1) * kNoisePercentile / 100];
  return std::max(estimate * kThresholdFactor, kThresholdFloor);
}

float NoiseHistory::threshold() const {
  const std::vector<float> levels(levels_.begin(), levels_.end());
  return noise_threshold(levels);
}

bool NoiseHistory::classify(float level) {
  const bool speech = level >= threshold();
  // Speech levels stay out, so talking does not raise the threshold; a NaN would break the
  // ordering std::sort needs.
  if (!speech && std::isfinite(level)) {
    levels_.push_back(level);
    if (levels_.size() > kNoiseHistoryLength) levels_.pop_front();
  }
  return speech;
}

}  // namespace vellumly::stt
