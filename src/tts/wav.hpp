// WAV files of 16-bit mono PCM, and the sample conversion MP3 encoding shares.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tts/synthesizer.hpp"

namespace vellumly::tts {

// A float sample as 16-bit PCM: limited to -1..1, times 32767, fraction dropped; NaN is 0.
std::int16_t to_pcm16(float sample);

// Whether `samples` samples fit the 32-bit size fields of a WAV header.
bool wav_fits(std::uint64_t samples);

// The whole WAV file. The caller makes sure the samples fit (wav_fits).
std::string encode_wav(std::span<const float> samples, std::int32_t sample_rate);
// The WAV file of a generated audio. Its 16-bit buffer, when it has one, is taken (the audio is
// left without it), not copied.
std::string take_wav(GeneratedAudio& audio);

}  // namespace vellumly::tts
