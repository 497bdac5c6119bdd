// Linear resampling to 16 kHz, with the exact 32- and 64-bit steps the live worker and the
// whole-recording transcription both rely on.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vellumly::stt {

std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate);

}  // namespace vellumly::stt
