// Dictation's fixed values. The live worker's arithmetic depends on every one of them; the
// waits are also fields of SttSettings so tests can shorten them.
#pragma once

#include <chrono>
#include <cstdint>

namespace vellumly::stt {

// ---- Live segmentation (all sample counts at 16 kHz) ----
inline constexpr std::uint32_t kTargetRate = 16'000;
inline constexpr std::size_t kFrameLength = 480;            // 30 ms
inline constexpr std::size_t kNoiseHistoryLength = 50;
inline constexpr std::size_t kNoisePercentile = 20;
inline constexpr float kThresholdFactor = 3.0f;
inline constexpr float kThresholdFloor = 0.0015f;
inline constexpr std::size_t kEndSilenceSamples = 11'200;     // 0.7 s
inline constexpr std::size_t kMinUtteranceSamples = 4'800;    // 0.3 s
inline constexpr std::size_t kMaxUtteranceSamples = 400'000;  // 25 s
inline constexpr std::size_t kPartialStepSamples = 4'800;
inline constexpr std::chrono::milliseconds kPassInterval{1'000};
inline constexpr std::chrono::milliseconds kStopPoll{50};

// ---- Speech engine library ----
inline constexpr std::int32_t kParakeetAbiVersion = 5;
inline constexpr std::int32_t kParakeetSampleRate = 16'000;
inline constexpr std::uint64_t kParakeetMaxSamples = 2'147'483'647;
inline constexpr const char* kParakeetResourceFolder = "binaries/parakeet";
// The library's file name, in the resources and in the data folder.
inline constexpr const char* kParakeetResourceFile = "libparakeet.so";
inline constexpr const char* kParakeetLibraryFile = "libparakeet.so";

// ---- Fallback recogniser ----
inline constexpr const char* kInt8ModelFolder = "parakeet-tdt-0.6b-v3-int8";
inline constexpr std::uint64_t kMinEncoderBytes = 104'857'600;  // 100 MiB
inline constexpr int kMaxRecognizerThreads = 4;
inline constexpr std::int32_t kFeatureDim = 80;
inline constexpr std::int32_t kMaxActivePaths = 4;

// ---- Model download ----
inline constexpr std::size_t kResumeHashChunk = 1'048'576;

// ---- Engine library download ----
inline constexpr const char* kSttEngineRelease = "b10075.1";
inline constexpr const char* kSttEngineBundlePath = "/engine/b10075.1/parakeet-linux-x64.tar.gz";
inline constexpr const char* kSttEngineMarker = "stt-lib-release.txt";
inline constexpr const char* kSttEnginePartial = "bundle.tar.gz.part";
inline constexpr std::size_t kBundleReadBlock = 32 * 1024;

}  // namespace vellumly::stt
