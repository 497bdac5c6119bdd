// The live worker's arithmetic, bit for bit: the resampler, frame levels and thresholds, and
// the four sample callbacks. The expected patterns come from an independent step-by-step
// model of the same 32- and 64-bit operations.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "platform/audio_capture.hpp"
#include "stt/resample.hpp"
#include "stt/stt_vad.hpp"
#include "stt_support.hpp"

namespace vellumly::stt {
namespace {

namespace audio = platform::audio;

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// FNV-1a over the floats' bytes: one number that changes with any bit of any sample.
std::uint64_t fnv(const std::vector<float>& v) {
  std::uint64_t h = 14695981039346656037ULL;
  const auto* b = reinterpret_cast<const unsigned char*>(v.data());
  for (std::size_t i = 0; i < v.size() * sizeof(float); ++i) {
    h ^= b[i];
    h *= 1099511628211ULL;
  }
  return h;
}

// A repeating ramp of exactly representable values in [-0.5, 0.5].
std::vector<float> ramp(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t j = 0; j < n; ++j) out[j] = static_cast<float>(static_cast<double>(j % 17) / 16.0 - 0.5);
  return out;
}

TEST(Resample, EveryRateGivesTheExactSamplesOfLinearInterpolation) {
  struct Case {
    std::size_t n;
    std::uint32_t rate;
    std::size_t out;
    std::uint64_t hash;
  } cases[] = {
      {48'000, 48'000, 16'000, 0x18fdab82526c1588ULL},  // one second at 48 kHz
      {7, 48'000, 2, 0xff5adc26809f34a2ULL},            // round(7 / 3) = 2
      {44'100, 44'100, 16'000, 0x41b28d7bbf792ba4ULL},
      {10, 44'100, 4, 0x911c8b77b50312c3ULL},
      {5, 8'000, 10, 0x0b0f7badc06e7942ULL},            // upsampling repeats the last sample
      {16'000, 16'000, 16'000, 0x1f87207d369282a8ULL},  // a copy
      {1, 22'050, 1, 0x4d24c77f9dccea98ULL},
      {100, 0, 0, 0xcbf29ce484222325ULL},               // rate 0: nothing
  };
  for (const auto& c : cases) {
    const auto out = resample_to_16k(ramp(c.n), c.rate);
    EXPECT_EQ(out.size(), c.out) << c.n << " at " << c.rate;
    EXPECT_EQ(fnv(out), c.hash) << c.n << " at " << c.rate;
  }
  EXPECT_TRUE(resample_to_16k({}, 48'000).empty());
}

TEST(EnergyDetector, LevelsAreTheRootMeanSquareSummedInOrder) {
  struct Case {
    const char* name;
    std::function<float(std::size_t)> sample;
    std::uint32_t level;
  } cases[] = {
      {"ramp", [](std::size_t j) { return static_cast<float>(static_cast<double>(j % 17) / 16.0 - 0.5); }, 0x3e9d4c13},
      {"quiet", [](std::size_t j) { return static_cast<float>(0.001 * (static_cast<int>(j % 5) - 2)); }, 0x3ab95d18},
      {"silence", [](std::size_t) { return 0.0f; }, 0x00000000},
      {"a third", [](std::size_t) { return static_cast<float>(1 / 3.0); }, 0x3eaaaa99},
  };
  for (const auto& c : cases) {
    std::vector<float> frame(480);
    for (std::size_t j = 0; j < frame.size(); ++j) frame[j] = c.sample(j);
    EXPECT_EQ(bits(frame_level(frame)), c.level) << c.name;
  }
}

TEST(EnergyDetector, TheThresholdIsThreeTimesTheTwentiethPercentileAboveAFloor) {
  std::vector<float> fifty;  // 0.050 down to 0.001: the 10th smallest, 0.010, sets 0.03
  for (int i = 50; i >= 1; --i) fifty.push_back(static_cast<float>(i / 1000.0));
  struct Case {
    std::vector<float> levels;
    std::uint32_t threshold;
  } cases[] = {
      {{}, 0x3ac49ba6},         // empty: the floor 0.0015
      {{0.0001f}, 0x3ac49ba6},  // three times 0.0001 is below the floor
      {{0.01f}, 0x3cf5c28f},    // 0.03
      {{0.006f, 0.005f, 0.004f, 0.003f, 0.002f, 0.001f}, 0x3bc49ba6},  // index 5 * 20 / 100 = 1
      {fifty, 0x3cf5c28f},
  };
  for (const auto& c : cases) EXPECT_EQ(bits(noise_threshold(c.levels)), c.threshold) << c.levels.size();
}

TEST(EnergyDetector, TheHistoryKeepsTheLatestFiftyNonSpeechLevels) {
  NoiseHistory h;
  // Alternating 0.001 and 0.002 stay below three times the smallest, so all are noise.
  for (int i = 0; i < 60; ++i) EXPECT_FALSE(h.classify(i % 2 ? 0.002f : 0.001f)) << i;
  EXPECT_EQ(h.size(), 50u);
  EXPECT_EQ(h.threshold(), 0.001f * 3.0f);
}

TEST(EnergyDetector, SpeechAndNonFiniteLevelsNeverEnterTheHistory) {
  NoiseHistory h;
  EXPECT_TRUE(h.classify(0.0015f));  // equal to the threshold: speech, even as the first frame
  EXPECT_FALSE(h.classify(std::nanf("")));
  EXPECT_EQ(h.size(), 0u);
  EXPECT_FALSE(h.classify(0.001f));
  EXPECT_TRUE(h.classify(std::numeric_limits<float>::infinity()));
  EXPECT_EQ(h.size(), 1u);
}

template <class T, class Fn>
std::vector<std::uint32_t> run_callback(Fn fn, std::vector<T> block, std::uint16_t channels) {
  auto buffer = std::make_shared<audio::SampleBuffer>();
  fn(std::span<const T>(block), audio::CallbackContext{buffer, channels});
  std::vector<std::uint32_t> out;
  for (float f : buffer->samples) out.push_back(bits(f));
  return out;
}

TEST(CaptureCallbacks, WholeFramesBecomeTheMeanOfTheirChannels) {
  using V = std::vector<std::uint32_t>;
  // Two-channel i16: (l/32768 + r/32768) / 2; five values make two samples.
  EXPECT_EQ(run_callback<std::int16_t>(audio::capture_frames_i16, {32767, -32768, 1, 2, 12345}, 2),
            (V{0xb7800000, 0x38400000}));
  EXPECT_EQ(run_callback<std::int16_t>(audio::capture_frames_i16, {12345, -7}, 2), (V{0x3e40c800}));
  EXPECT_EQ(run_callback<std::int8_t>(audio::capture_frames_i8, {127, -128, -1, 3}, 2), (V{0xbb800000, 0x3c000000}));
  // The i32 mean is taken in 64 bits: in 32 bits this frame would give 0xbcacef43.
  EXPECT_EQ(run_callback<std::int32_t>(audio::capture_frames_i32, {1132903364, -1051970500, -216934237}, 3),
            (V{0xbcacef48}));
  // Floats pass unclamped; one channel is the value itself.
  EXPECT_EQ(run_callback<float>(audio::capture_frames_f32, {1.5f, -0.25f}, 1), (V{bits(1.5f), bits(-0.25f)}));
  // No channels: nothing.
  EXPECT_EQ(run_callback<float>(audio::capture_frames_f32, {1.0f, 2.0f}, 0), V{});
}

}  // namespace
}  // namespace vellumly::stt
