/*
 * Turns audio that is still being recorded into text events. On each pass the worker thread copies
 * the samples added since the last one, resamples them and appends them to a LiveSegmenter, which
 * groups speech frames into utterances and calls back to transcribe and emit them. The segmenter's
 * positions are indexes into audio that only grows, so they stay valid between passes. A stop
 * leads to one last pass, after which the outcome is stored in the shared flags.
 */
#include "stt/worker.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "stt/common.hpp"
#include "stt/constants.hpp"
#include "stt/resample.hpp"
#include "stt/settings.hpp"

namespace vellumly::stt {

void LiveSegmenter::pass(bool last) {
  final_this_pass_ = false;
  while (audio_.size() - pos_ >= kFrameLength) classify_frame();
  partial_step();
  // The cut runs to pos_, taking in any trailing silence; samples short of a whole frame are left
  // out. A cancel leaves the utterance untranscribed.
  if (last && !cancel_.load() && utterance_) {
    finalize(utterance_->start, std::max(utterance_->end, pos_));
    utterance_.reset();
  }
}

void LiveSegmenter::classify_frame() {
  const float level = frame_level(std::span<const float>(audio_).subspan(pos_, kFrameLength));
  const bool speech = noise_.classify(level);
  const std::size_t frame_start = pos_;
  pos_ += kFrameLength;
  if (speech) {
    if (!utterance_) {
      utterance_ = Utterance{frame_start, pos_, 0};
    } else {
      utterance_->end = pos_;
      utterance_->silence = 0;
    }
  } else {
    if (!utterance_) return;
    // The end stays at the last speech frame: after three speech frames from 0 and two silent
    // ones, end is 3 frames, silence 2 and pos_ 5.
    utterance_->silence += kFrameLength;
  }
  const Utterance u = *utterance_;
  // The length counts silence too. Speech that goes on past the cut starts a new utterance at its
  // next frame.
  if (pos_ - u.start >= kMaxUtteranceSamples) {
    utterance_.reset();
    finalize(u.start, pos_);
    return;
  }
  if (u.silence >= kEndSilenceSamples) {
    utterance_.reset();
    if (u.end - u.start >= kMinUtteranceSamples) {
      finalize(u.start, u.end);
    } else {
      // Too short to transcribe: clearing the partial start keeps partial_step from working on the
      // dropped utterance.
      partial_start_.reset();
    }
    return;
  }
  if (partial_start_ != u.start) {
    partial_start_ = u.start;
    last_partial_pos_ = u.start;
    last_partial_text_.clear();
  }
}

void LiveSegmenter::finalize(std::size_t start, std::size_t end) {
  if (!cancel_.load()) {
    const std::size_t e = std::min(end, audio_.size());
    if (e > start) {
      // An empty text is still emitted and counts as sent, unlike in partial_step. The resets
      // below run even after a cancel or a failure.
      if (auto text = transcribe_(std::span<const float>(audio_).subspan(start, e - start))) {
        emit_("dictation-final", *text);
        final_sent_ = true;
      } else {
        final_failed_ = true;
      }
    }
  }
  partial_start_.reset();
  last_partial_pos_ = end;
  last_partial_text_.clear();
  final_this_pass_ = true;
}

void LiveSegmenter::partial_step() {
  if (final_this_pass_ || !partial_start_ || pos_ - last_partial_pos_ < kPartialStepSamples) return;
  const std::size_t start = *partial_start_;
  auto text = transcribe_(std::span<const float>(audio_).subspan(start, pos_ - start));
  // A failed partial leaves last_partial_pos_ alone, so a later pass can try again without waiting
  // for more audio.
  if (!text) return;
  if (!text->empty() && !cancel_.load() && *text != last_partial_text_) emit_("dictation-partial", *text);
  last_partial_text_ = *text;
  last_partial_pos_ = pos_;
}

std::optional<std::string> tier_language(const SttTier& tier) {
  if (tier.language == "multi") return std::nullopt;
  return tier.language;
}

void dictation_worker(WorkerContext context) {
  core::App& app = *context.app;
  WorkerFlags& flags = *context.flags;
  if (!parakeet_engine_available(app) || !app.data_dir()) return;
  const auto model_path = stt_tier_model_path(*app.data_dir(), context.tier.filename);
  if (!is_regular(model_path)) return;
  auto* state = app.states().find<SttState>();
  if (!state) return;
  auto loaded = load_parakeet_engine(app, *state, model_path);
  if (!std::holds_alternative<SharedEngine>(loaded)) return;
  const SharedEngine engine = std::get<SharedEngine>(loaded);
  const auto language = tier_language(context.tier);
  const auto& settings = app.settings().get<SttSettings>();

  LiveSegmenter segmenter(
      [&](std::span<const float> slice) -> std::optional<std::string> {
        Transcript t = parakeet_transcribe(*engine, slice, language);
        if (!t.ok) return std::nullopt;
        return std::move(t.text);
      },
      [&](const char* event, const std::string& text) {
        try {
          app.emit(event, core::Json(text));
        } catch (...) {
        }
      },
      flags.cancel);

  std::size_t consumed = 0;
  bool last = false;
  while (!last) {
    const auto started = std::chrono::steady_clock::now();
    // The wait is cut into short sleeps so that a stop is noticed within about one stop_poll, not
    // a whole pass_interval.
    while (std::chrono::steady_clock::now() - started < settings.pass_interval) {
      if (flags.stop.load()) {
        last = true;
        break;
      }
      std::this_thread::sleep_for(settings.stop_poll);
    }
    std::vector<float> fresh;
    {
      // The lock covers the copy alone, so recognition does not hold up the capture. The consumed
      // count is in samples at the capture's rate, not at 16 kHz.
      std::lock_guard lock(context.samples->mutex);
      const auto& all = context.samples->samples;
      fresh.assign(all.begin() + static_cast<std::ptrdiff_t>(consumed), all.end());
    }
    consumed += fresh.size();
    if (!fresh.empty()) segmenter.append(resample_to_16k(fresh, context.sample_rate));
    segmenter.pass(last);
  }
  flags.finals_emitted.store(segmenter.final_sent());
  flags.failed.store(segmenter.final_failed());
}

}  // namespace vellumly::stt
