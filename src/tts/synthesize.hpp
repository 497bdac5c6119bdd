// Speaking one text with one voice, and the command the front end calls to hear it.
#pragma once

#include <cstdint>
#include <string>

#include "core/command.hpp"
#include "tts/state.hpp"
#include "tts/voice.hpp"

namespace vellumly::tts {

// Where the sherpa-onnx library lives, and how a missing engine is created.
struct EngineSource {
  EngineFactory factory;          // from TtsState; empty: sherpa-onnx from `lib_dir`
  std::filesystem::path lib_dir;  // the resource folder's "lib"
};

// The samples and rate of `text` spoken with `voice_id`. Throws common::UserError with the
// user's text; a text holding a NUL cannot reach the engine and throws std::invalid_argument.
GeneratedAudio synthesize_with_voice(TtsState& state, const std::string& text, const std::string& voice_id,
                                     float speed, const TtsPaths& paths, const std::filesystem::path& lib_dir);

// The "lib" folder beside "resources" (the program's resource folder).
std::filesystem::path sherpa_lib_dir(const TtsPaths& paths);

core::Reply synthesize(core::Call& call);

}  // namespace vellumly::tts
