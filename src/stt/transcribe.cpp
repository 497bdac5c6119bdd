/*
 * Produces the text answered when a dictation stops. The recording is taken out of the state,
 * finished and resampled to 16 kHz. For an offline tier the answer is empty when the live worker
 * has already sent the text; otherwise the speech engine gets the whole recording. An engine
 * failure is not reported but leads on to the fallback recogniser, which also serves recordings
 * without an offline tier. That recogniser is created on first use and kept in SttState for later
 * calls.
 */
#include "stt/transcribe.hpp"

#include <climits>

#include "common/user_error.hpp"
#include "stt/common.hpp"
#include "stt/resample.hpp"
#include "stt/session.hpp"
#include "stt/settings.hpp"
#include "stt/worker.hpp"

namespace vellumly::stt {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoResult = "recognition produced no result";

// The whole recording through the engine; none when that path is unavailable or fails.
std::optional<std::string> transcribe_with_engine(core::App& app, SttState& state, const SttTier& tier,
                                                  std::span<const float> audio) {
  if (!parakeet_engine_available(app) || !app.data_dir()) return std::nullopt;
  const fs::path model = stt_tier_model_path(*app.data_dir(), tier.filename);
  if (!is_regular(model)) return std::nullopt;
  auto loaded = load_parakeet_engine(app, state, model);
  if (!std::holds_alternative<SharedEngine>(loaded)) return std::nullopt;
  Transcript t = parakeet_transcribe(*std::get<SharedEngine>(loaded), audio, tier_language(tier));
  if (!t.ok) return std::nullopt;
  return std::move(t.text);
}

fs::path recognizer_lib_dir(const core::App& app) {
  const auto& settings = app.settings().get<SttSettings>();
  return settings.resource_dir ? *settings.resource_dir / "lib" : fs::path("lib");
}

}  // namespace

std::variant<SharedRecognizer, std::string> get_sherpa_recognizer(const core::App& app, SttState& state,
                                                                  const SttModelPaths& paths) {
  try {
    // The lock covers just the copy of the shared pointer. A cached recogniser is returned
    // whatever the paths are; they matter for creation alone.
    if (auto cached = state.recognizer_cache.with([](SharedRecognizer& slot) { return slot; })) return cached;
  } catch (const common::Poisoned& e) {
    return std::string(e.what());
  }
  auto created = create_sherpa_recognizer(recognizer_lib_dir(app), paths);
  if (auto* why = std::get_if<std::string>(&created)) return *why;
  SharedRecognizer fresh = std::get<SharedRecognizer>(std::move(created));
  try {
    // The first to store wins; a later creation is dropped (destroyed) outside the lock.
    return state.recognizer_cache.with([&](SharedRecognizer& slot) {
      // Returning the slot, not the new object, gives both callers the same recogniser when two
      // create one at once.
      if (!slot) slot = fresh;
      return slot;
    });
  } catch (const common::Poisoned& e) {
    return std::string(e.what());
  }
}

std::variant<std::string, std::monostate> recognize_with_sherpa(Recognizer& recognizer, std::span<const float> samples) {
  // The recogniser counts samples in 32 bits; a longer recording (over 37 hours) has no result.
  if (samples.size() > static_cast<std::size_t>(INT32_MAX)) return std::monostate{};
  auto json = recognizer.recognize_json(samples);
  if (!json) return std::monostate{};
  return read_recognition_result(*json);
}

std::string transcribe_recording(core::App& app, SttState& state) {
  auto taken = take_recording(state, false);
  if (auto* why = std::get_if<std::string>(&taken)) throw common::UserError(*why);
  FinishedRecording recording = std::move(std::get<FinishedRecording>(taken));
  if (recording.samples.empty()) throw common::UserError("no audio was captured");
  const std::vector<float> audio = resample_to_16k(recording.samples, recording.sample_rate);
  if (recording.tier && recording.tier->mode == "offline") {
    // The events already carried the text, so the answer is empty. One failed final, or none sent
    // at all, leads to the whole recording being transcribed below.
    if (recording.finals_emitted && !recording.failed) return "";
    // An empty text counts as an answer, since the optional holds a value; only a missing one goes
    // on to the fallback recogniser.
    if (auto text = transcribe_with_engine(app, state, *recording.tier, audio)) return *text;
  }
  const fs::path data_dir = require_data_dir(app);
  const SttModelPaths paths = stt_model_paths(data_dir);
  // Comes before the cache lookup, so a removed model is reported even when a recogniser is
  // cached.
  if (!int8_model_installed(paths)) throw common::UserError("dictation model is not installed");
  auto recognizer = get_sherpa_recognizer(app, state, paths);
  if (auto* why = std::get_if<std::string>(&recognizer)) throw common::UserError(*why);
  auto text = recognize_with_sherpa(*std::get<SharedRecognizer>(recognizer), audio);
  if (std::holds_alternative<std::monostate>(text)) throw common::UserError(kNoResult);
  return std::get<std::string>(text);
}

// Reports on the fallback recogniser's model alone; installed tiers do not count.
core::Reply dictation_model_status(core::Call& call) {
  return core::Json(int8_model_installed(stt_model_paths(require_data_dir(call.app()))));
}

}  // namespace vellumly::stt
