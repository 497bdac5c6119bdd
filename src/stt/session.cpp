/*
 * Starts, stops and cancels a dictation. A start launches the capture thread, waits for its
 * readiness and, for an offline tier, adds a live worker that reads the capture's shared sample
 * buffer; the recording then sits in SttState behind a lock. Stop, through transcribe_recording,
 * and cancel both take it out with take_recording, which empties the slot, so two callers cannot
 * finish the same recording. finish_recording joins the worker before it stops the capture, and
 * reads the results of each only after its join.
 */
#include "stt/session.hpp"

#include "common/user_error.hpp"
#include "stt/common.hpp"
#include "stt/settings.hpp"
#include "stt/transcribe.hpp"
#include "stt/worker.hpp"

namespace vellumly::stt {

namespace fs = std::filesystem;
namespace audio = platform::audio;

namespace {

constexpr const char* kNotReady = "capture thread exited before signalling readiness";
constexpr const char* kCapturePanicked = "capture thread panicked";

audio::CaptureSource capture_source(const core::App& app) {
  const auto& settings = app.settings().get<SttSettings>();
  return audio::CaptureSource{settings.capture_wav, settings.capture_speed};
}

// Runs the blocking work of stop and cancel; a fault of ours is reported as the dictation
// thread's panic.
template <class Fn>
auto as_dictation_task(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const common::UserError&) {
    throw;
  } catch (const std::exception& e) {
    throw common::UserError(std::string("dictation thread panicked: ") + e.what());
  }
}

}  // namespace

SttState::~SttState() {
  std::optional<SttRecording> left;
  try {
    recording.with([&](std::optional<SttRecording>& slot) { left = std::exchange(slot, std::nullopt); });
  } catch (...) {
  }
  // Destroying a joinable std::thread ends the process, so a leftover recording is finished here
  // before its members go.
  if (left) (void)finish_recording(std::move(*left), true);
}

std::variant<SttRecording, std::string> start_capture_thread(const core::App& app) {
  std::promise<audio::Readiness> ready;
  // Both futures are taken before their promises move into the thread, since a moved-from promise
  // has no state to give one.
  std::future<audio::Readiness> readiness = ready.get_future();
  std::promise<audio::CaptureResult> result;
  SttRecording recording;
  recording.capture_result = result.get_future();
  recording.capture_stop = std::make_shared<audio::StopSignal>();
  recording.capture_thread = std::thread(
      [source = capture_source(app), ready = std::move(ready), stop = recording.capture_stop,
       result = std::move(result)]() mutable {
        try {
          result.set_value(audio::capture_thread_main(source, std::move(ready), stop));
        } catch (...) {
          result.set_exception(std::current_exception());
        }
      });
  audio::Readiness message;
  try {
    // A capture thread that drops its promise unset makes get() throw a broken-promise error, so
    // an early exit is reported instead of waited for.
    message = readiness.get();
  } catch (const std::future_error&) {
    // The recording is destroyed on return, so its thread must be detached or joined by then; the
    // closure holds its captures by value and needs nothing of this function.
    recording.capture_thread.detach();
    return std::string(kNotReady);
  }
  if (auto* why = std::get_if<std::string>(&message)) {
    recording.capture_thread.join();
    return *why;
  }
  auto& ok = std::get<audio::Ready>(message);
  recording.samples = ok.buffer;
  recording.sample_rate = ok.sample_rate;
  return recording;
}

std::variant<FinishedRecording, std::string> finish_recording(SttRecording recording, bool cancel) {
  FinishedRecording out;
  if (recording.worker) {
    auto& flags = *recording.worker->flags;
    flags.cancel.store(cancel);
    flags.stop.store(true);
    if (recording.worker->thread.joinable()) recording.worker->thread.join();
    out.finals_emitted = flags.finals_emitted.load();
    out.failed = flags.failed.load();
  }
  recording.capture_stop->send();
  if (recording.capture_thread.joinable()) recording.capture_thread.join();
  audio::CaptureResult result;
  try {
    // get() rethrows what the thread passed to set_exception; whatever it was, the caller receives
    // the one fixed text.
    result = recording.capture_result.get();
  } catch (...) {
    return std::string(kCapturePanicked);
  }
  if (auto* why = std::get_if<std::string>(&result)) return *why;
  auto& captured = std::get<audio::Captured>(result);
  out.samples = std::move(captured.samples);
  out.sample_rate = captured.sample_rate;
  out.tier = std::move(recording.tier);
  return out;
}

std::variant<FinishedRecording, std::string> take_recording(SttState& state, bool cancel) {
  std::optional<SttRecording> taken;
  try {
    state.recording.with([&](std::optional<SttRecording>& slot) { taken = std::exchange(slot, std::nullopt); });
  } catch (const common::Poisoned& e) {
    return std::string(e.what());
  }
  if (!taken) return std::string("no active recording");
  return finish_recording(std::move(*taken), cancel);
}

std::optional<SttTier> choose_stt_tier(const fs::path& data_dir, const std::optional<std::string>& tier_id) {
  std::vector<std::string> installed;
  for (const auto& tier : load_stt_catalog()) {
    if (path_exists(stt_tier_model_path(data_dir, tier.filename))) installed.push_back(tier.id);
  }
  std::string chosen;
  const bool requested_installed =
      tier_id && std::find(installed.begin(), installed.end(), *tier_id) != installed.end();
  if (requested_installed) {
    chosen = *tier_id;
  } else if (installed.empty() ||
             std::find(installed.begin(), installed.end(), kDefaultTierId) != installed.end()) {
    // With nothing installed the default is still named; the worker checks for the model file
    // itself and returns without it.
    chosen = kDefaultTierId;
  } else {
    // The list keeps the catalog's order: if two tiers are installed, neither of them the default
    // or the requested one, the one listed first is taken.
    chosen = installed.front();
  }
  return find_stt_tier(chosen);
}

core::Reply start_dictation(core::Call& call) {
  auto& state = call.state<SttState>("state");
  const auto tier_id = call.opt_arg<std::string>("tierId");
  core::App& app = call.app();
  std::optional<std::string> failure;
  try {
    // The lock is held for the whole start, so a stop or cancel that arrives meanwhile waits.
    state.recording.with([&](std::optional<SttRecording>& slot) {
      if (slot) {
        // The old threads are joined while the recording lock is held, so neither the worker nor
        // the capture may take that lock.
        SttRecording old = std::move(*slot);
        // A moved-from optional still holds a value; the reset empties the slot, so a failed start
        // leaves nothing for a later stop to take.
        slot.reset();
        (void)finish_recording(std::move(old), true);
      }
      auto started = start_capture_thread(app);
      if (auto* why = std::get_if<std::string>(&started)) {
        failure = *why;
        return;
      }
      SttRecording recording = std::move(std::get<SttRecording>(started));
      if (app.data_dir()) recording.tier = choose_stt_tier(*app.data_dir(), tier_id);
      if (recording.tier && recording.tier->mode == "offline") {
        LiveWorker worker;
        worker.flags = std::make_shared<WorkerFlags>();
        WorkerContext context{&app, *recording.tier, recording.samples, recording.sample_rate, worker.flags};
        worker.thread = std::thread([context = std::move(context)]() mutable {
          try {
            dictation_worker(std::move(context));
          } catch (...) {
            // A failed worker leaves its flags false; stop then transcribes the whole recording.
          }
        });
        recording.worker = std::move(worker);
      }
      slot = std::move(recording);
    });
  } catch (const common::Poisoned& e) {
    throw common::UserError(e.what());
  }
  if (failure) throw common::UserError(*failure);
  return core::Json(nullptr);
}

core::Reply stop_dictation(core::Call& call) {
  auto& state = call.state<SttState>("state");
  return as_dictation_task([&] { return core::Reply(core::Json(transcribe_recording(call.app(), state))); });
}

core::Reply cancel_dictation(core::Call& call) {
  auto& state = call.state<SttState>("state");
  // The result is dropped: a cancel with no active recording, or after a failed capture, still
  // answers null.
  as_dictation_task([&] {
    (void)take_recording(state, true);
    return 0;
  });
  return core::Json(nullptr);
}

}  // namespace vellumly::stt
