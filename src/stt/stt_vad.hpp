// The energy detector: a frame's level and the adaptive noise threshold it is compared with.
#pragma once

#include <deque>
#include <span>

namespace vellumly::stt {

// The square root of the frame's mean square, summed in order from -0.0 in 32-bit floats.
float frame_level(std::span<const float> frame);

// The floor for no levels; else three times the 20th-percentile level, never below the floor.
float noise_threshold(std::span<const float> levels);

// The levels of the most recent non-speech frames.
class NoiseHistory {
 public:
  float threshold() const;
  // Classifies a level against the current threshold (NaN is not speech) and keeps the level of
  // a finite non-speech frame. Answers whether the frame is speech.
  bool classify(float level);
  std::size_t size() const { return levels_.size(); }

 private:
  std::deque<float> levels_;
};

}  // namespace vellumly::stt
