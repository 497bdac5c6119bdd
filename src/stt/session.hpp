// Dictation sessions: one recording of the default microphone at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/app.hpp"
#include "stt/state.hpp"

namespace vellumly::stt {

// Starts the capture thread and waits for its readiness; the recording has no tier and no
// worker yet. Failure: the capture's text, or "capture thread exited before signalling readiness".
std::variant<SttRecording, std::string> start_capture_thread(const core::App& app);
// Stops the worker (storing `cancel` first), then the capture, joining both.
std::variant<FinishedRecording, std::string> finish_recording(SttRecording recording, bool cancel);
// Takes the active recording out of the state and finishes it outside the lock.
std::variant<FinishedRecording, std::string> take_recording(SttState& state, bool cancel);
// The requested tier when it is installed, else "multilingual" when installed or when nothing
// is, else the first installed tier.
std::optional<SttTier> choose_stt_tier(const std::filesystem::path& data_dir, const std::optional<std::string>& tier_id);

core::Reply start_dictation(core::Call& call);
core::Reply stop_dictation(core::Call& call);
core::Reply cancel_dictation(core::Call& call);

}  // namespace vellumly::stt
