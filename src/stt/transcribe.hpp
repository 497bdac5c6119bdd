// The text a stop still has to deliver: nothing when the live worker sent it, else the whole
// recording through the speech engine, else through the fallback recogniser.
#pragma once

#include <string>
#include <variant>

#include "core/app.hpp"
#include "stt/state.hpp"

namespace vellumly::stt {

// The stop's answer; failures are thrown as common::UserError with their texts.
std::string transcribe_recording(core::App& app, SttState& state);

// The cached recogniser, or a new one (created without the lock, then cached unless another
// caller was first). Failure: its text.
std::variant<SharedRecognizer, std::string> get_sherpa_recognizer(const core::App& app, SttState& state,
                                                                  const SttModelPaths& paths);
// Failure: "recognition produced no result".
std::variant<std::string, std::monostate> recognize_with_sherpa(Recognizer& recognizer, std::span<const float> samples);

core::Reply dictation_model_status(core::Call& call);

}  // namespace vellumly::stt
