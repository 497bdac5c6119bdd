// Live segmentation and transcription: while a recording runs, speech is cut into utterances
// and their text sent as "dictation-partial" and "dictation-final" events.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "stt/state.hpp"
#include "stt/stt_vad.hpp"

namespace vellumly::stt {

// The segmenter, free of threads and clocks: the worker feeds it the 16 kHz audio of each pass
// and runs a pass; tests drive it directly.
class LiveSegmenter {
 public:
  // Recognises a slice of the 16 kHz audio: the text, or none on failure.
  using Transcribe = std::function<std::optional<std::string>(std::span<const float>)>;
  // Sends an event ("dictation-partial" or "dictation-final") with the text.
  using Emit = std::function<void(const char* event, const std::string& text)>;

  LiveSegmenter(Transcribe transcribe, Emit emit, const std::atomic<bool>& cancel)
      : transcribe_(std::move(transcribe)), emit_(std::move(emit)), cancel_(cancel) {}

  void append(std::span<const float> resampled) { audio_.insert(audio_.end(), resampled.begin(), resampled.end()); }
  // Classifies the whole frames that arrived, then the partial step; the last pass also
  // finalises the utterance in progress.
  void pass(bool last);

  bool final_sent() const { return final_sent_; }
  bool final_failed() const { return final_failed_; }
  const std::vector<float>& audio() const { return audio_; }

 private:
  struct Utterance {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t silence = 0;
  };
  void classify_frame();
  void finalize(std::size_t start, std::size_t end);
  void partial_step();

  Transcribe transcribe_;
  Emit emit_;
  const std::atomic<bool>& cancel_;
  std::vector<float> audio_;
  std::size_t pos_ = 0;
  NoiseHistory noise_;
  std::optional<Utterance> utterance_;
  std::optional<std::size_t> partial_start_;
  std::size_t last_partial_pos_ = 0;
  std::string last_partial_text_;
  bool final_this_pass_ = false;
  bool final_sent_ = false;
  bool final_failed_ = false;
};

struct WorkerContext {
  core::App* app = nullptr;
  SttTier tier;
  platform::audio::SharedSamples samples;
  std::uint32_t sample_rate = 0;
  std::shared_ptr<WorkerFlags> flags;
};

// The body of the live worker thread.
void dictation_worker(WorkerContext context);

// The engine's language for a tier: none for "multi".
std::optional<std::string> tier_language(const SttTier& tier);

}  // namespace vellumly::stt
