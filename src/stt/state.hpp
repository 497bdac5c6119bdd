// Dictation's shared states: the active recording with its threads, the cached speech engine,
// the cached fallback recogniser, and the cancel flags of model downloads.
#pragma once

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/guarded.hpp"
#include "platform/audio_capture.hpp"
#include "stt/catalog.hpp"
#include "stt/parakeet.hpp"
#include "stt/recognizer.hpp"

namespace vellumly::stt {

// Shared between a recording and its live worker. `cancel` is always stored before `stop`, so
// a worker that sees `stop` also sees the final `cancel`; the two results are written once,
// when the worker ends.
struct WorkerFlags {
  std::atomic<bool> stop{false};
  std::atomic<bool> cancel{false};
  std::atomic<bool> finals_emitted{false};
  std::atomic<bool> failed{false};
};

struct LiveWorker {
  std::shared_ptr<WorkerFlags> flags;
  std::thread thread;
};

struct SttRecording {
  std::shared_ptr<platform::audio::StopSignal> capture_stop;
  std::thread capture_thread;
  // The capture thread's result; an exception stands for a capture thread that panicked.
  std::future<platform::audio::CaptureResult> capture_result;
  platform::audio::SharedSamples samples;
  std::uint32_t sample_rate = 0;
  std::optional<SttTier> tier;
  std::optional<LiveWorker> worker;
};

struct FinishedRecording {
  std::vector<float> samples;
  std::optional<SttTier> tier;
  std::uint32_t sample_rate = 0;
  bool finals_emitted = false;
  bool failed = false;
};

struct SttState {
  common::Guarded<std::optional<SttRecording>> recording{"stt recording state"};
  common::Guarded<std::optional<EngineCacheEntry>> engine_cache{"parakeet engine cache"};
  common::Guarded<SharedRecognizer> recognizer_cache{"stt recognizer cache"};

  SttState() = default;
  // A recording still running at exit is cancelled, its threads joined.
  ~SttState();
};

// The cancel flag of the latest download of each tier, and which tiers are downloading now.
struct SttTierDownloadState {
  struct Entry {
    std::shared_ptr<std::atomic<bool>> cancel;
    bool running = false;
  };
  common::Guarded<std::map<std::string, Entry>> downloads{"stt tier download cancel state"};
};

}  // namespace vellumly::stt
