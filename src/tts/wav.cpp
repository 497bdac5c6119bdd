/*
 * Builds WAV files for mono 16-bit audio in one of two ways. encode_wav converts float samples one
 * by one behind a fresh header, while take_wav reuses a buffer that already holds PCM and only
 * overwrites the header space at its front. Both get their header from wav_header, whose 32-bit
 * sizes hold only for sample counts that wav_fits accepts.
 */
#include "tts/wav.hpp"


#include <cmath>
#include <limits>

namespace vellumly::tts {

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

std::int16_t to_pcm16(float sample) {
  // NaN fails both comparisons below and would reach the integer cast, where its result is
  // undefined.
  if (std::isnan(sample)) return 0;
  const float limited = sample < -1.0f ? -1.0f : (sample > 1.0f ? 1.0f : sample);
  return static_cast<std::int16_t>(limited * 32767.0f);
}

bool wav_fits(std::uint64_t samples) {
  constexpr std::uint64_t kHeaderRest = kWavHeaderBytes - 8;  // what the RIFF size counts besides the data
  // With the 44-byte header the limit is 2147483629 samples: 4294967258 data bytes plus 36 still
  // fit in 32 bits.
  return samples <= (std::numeric_limits<std::uint32_t>::max() - kHeaderRest) / 2;
}

namespace {

std::string wav_header(std::size_t samples, std::int32_t sample_rate) {
  const auto data_bytes = static_cast<std::uint32_t>(samples * 2);
  const auto rate = static_cast<std::uint32_t>(sample_rate);
  std::string out;
  out += "RIFF";
  put_u32(out, 36 + data_bytes);
  out += "WAVE";
  out += "fmt ";
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 1);  // one channel
  put_u32(out, rate);
  put_u32(out, rate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_bytes);
  return out;
}

}  // namespace

std::string take_wav(GeneratedAudio& audio) {
  if (audio.wav.size() < kWavHeaderBytes) return encode_wav(audio.samples, audio.sample_rate);
  // Built while audio is still whole, because the next step moves its buffer out.
  const std::string header = wav_header(audio.size(), audio.sample_rate);
  std::string out = std::move(audio.wav);
  audio.wav = {};
  out.replace(0, kWavHeaderBytes, header, 0, kWavHeaderBytes);
  return out;
}

std::string encode_wav(std::span<const float> samples, std::int32_t sample_rate) {
  std::string out;
  out.reserve(kWavHeaderBytes + samples.size() * 2);
  out += wav_header(samples.size(), sample_rate);
  const std::size_t start = out.size();
  out.resize(start + samples.size() * 2);
  char* p = out.data() + start;
  for (float s : samples) {
    const auto v = static_cast<std::uint16_t>(to_pcm16(s));
    *p++ = static_cast<char>(v & 0xff);
    *p++ = static_cast<char>(v >> 8);
  }
  return out;
}

}  // namespace vellumly::tts
