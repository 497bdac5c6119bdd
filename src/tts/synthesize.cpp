/*
 * Turns a text and a voice id into audio, and answers the front end's command with the bytes of a
 * WAV file. The id gives a folder name and a speaker number; the folder name picks the engine's
 * configuration and is also the cache key, so the speakers of one folder share an engine. The
 * cache in TtsState is locked for the lookup and the insertion, not while an engine is created or
 * speaks. Failures meant for the user travel as common::UserError.
 */
#include "tts/synthesize.hpp"

#include <sys/stat.h>

#include <optional>
#include <stdexcept>

#include "common/user_error.hpp"
#include "core/app.hpp"
#include "tts/constants.hpp"
#include "tts/wav.hpp"
#include "tts/word_marks.hpp"

namespace vellumly::tts {

namespace fs = std::filesystem;

namespace {

// Any stat failure reads as "missing", a folder that may not be searched included.
std::string file_status(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_size) + " bytes";
}

bool is_folder(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads the files' state after the failure, so a model cut short shows by its byte count. A voice
// with no speaker file says "none", while one whose file has gone since says "missing".
std::string creation_failure(const EngineConfig& config) {
  const auto& f = config.files;
  const std::string speakers = f.voices ? f.voices->string() + " [" + file_status(*f.voices) + "]" : "none";
  return "failed to create sherpa-onnx OfflineTts engine (family: " + config.family + "; model: " + f.model.string() +
         " [" + file_status(f.model) + "]; tokens: " + f.tokens.string() + " [" + file_status(f.tokens) +
         "]; voices.bin: " + speakers + "; espeak-ng-data: " + config.espeak_data_dir.string() + " [" +
         (is_folder(config.espeak_data_dir) ? "present" : "missing") + "])";
}

using EngineMap = std::map<std::string, std::shared_ptr<Synthesizer>>;

// The cached engine of `name`, or the one created from `config` now. No lock is held while it is
// created.
std::shared_ptr<Synthesizer> engine_for(TtsState& state, const std::string& name, const EngineConfig& config,
                                        const fs::path& lib_dir) {
  // The lambda copies the shared_ptr under the lock, so the engine outlives a removal from the map
  // right after.
  auto cached = state.engines.with([&](EngineMap& m) -> std::shared_ptr<Synthesizer> {
    auto it = m.find(name);
    return it == m.end() ? nullptr : it->second;
  });
  if (cached) return cached;

  // Checked on a cache miss for each family, since every EngineConfig made here carries this
  // folder.
  if (!is_folder(config.espeak_data_dir)) {
    throw common::UserError("espeak-ng-data directory missing at " + config.espeak_data_dir.string() +
                            " (app resources incomplete; reinstall the app)");
  }
  // A factory in the state goes before both real engines. The outcome has three forms: a text is
  // thrown as it is, a null engine becomes the file listing of creation_failure, and anything else
  // is an engine to cache.
  EngineOutcome created = state.factory             ? state.factory(config)
                          : config.family == "espeak" ? create_espeak_synthesizer(config)
                                                      : create_sherpa_synthesizer(lib_dir, config);
  if (auto* why = std::get_if<std::string>(&created)) throw common::UserError(*why);
  auto engine = std::get<std::shared_ptr<Synthesizer>>(std::move(created));
  if (!engine) throw common::UserError(creation_failure(config));

  // Another call may have created one meanwhile: the first in the map is the one everyone uses,
  // and ours goes when its last reference does.
  return state.engines.with([&](EngineMap& m) {
    auto [it, inserted] = m.emplace(name, engine);
    return it->second;
  });
}

// What the engine of voice folder `name` is made from: the built-in voice needs no files.
EngineConfig engine_config(const std::string& name, const TtsPaths& paths) {
  if (auto language = espeak_language(name)) return EngineConfig{"espeak", {}, paths.espeak_data_dir, *language};
  return EngineConfig{engine_family(name), resolve_voice_files(name, paths), paths.espeak_data_dir, {}};
}

}  // namespace

// With "/opt/app/resources" the parent is "/opt/app", and the library folder becomes
// "/opt/app/lib".
fs::path sherpa_lib_dir(const TtsPaths& paths) {
  const fs::path base = paths.resource_dir.has_parent_path() ? paths.resource_dir.parent_path() : paths.resource_dir;
  return base / kLibFolder;
}

GeneratedAudio synthesize_with_voice(TtsState& state, const std::string& text, const std::string& voice_id,
                                     float speed, const TtsPaths& paths, const fs::path& lib_dir) {
  const auto [name, speaker] = parse_voice_id(voice_id);
  // This runs on every call, before the cache is asked, so a voice whose files have been deleted
  // fails even while its engine is still cached.
  const EngineConfig config = engine_config(name, paths);
  std::shared_ptr<Synthesizer> engine;
  try {
    engine = engine_for(state, name, config, lib_dir);
  } catch (const common::Poisoned&) {
    throw common::UserError("tts engine cache poisoned");
  }
  // The sherpa-onnx engine passes the text on as a C string, which would end at the first NUL and
  // silently drop the rest.
  if (text.find('\0') != std::string::npos) throw std::invalid_argument("the text holds a NUL character");
  auto audio = engine->generate(text, effective_speed(speed), speaker);
  if (!audio) throw common::UserError("synthesis returned no audio");
  // The sherpa-onnx engine still returns an audio, without samples, when the rate is zero or less,
  // so the rate has to be checked here.
  if (audio->sample_rate <= 0) {
    throw common::UserError("engine returned non-positive sample rate " + std::to_string(audio->sample_rate));
  }
  // Without the move, returning the optional's content would copy the whole sample buffer.
  return std::move(*audio);
}

core::Reply synthesize(core::Call& call) {
  // The arguments are read outside the try block, so a failure there does not get the prefix added
  // at the end.
  const auto text = call.arg<std::string>("text");
  const auto voice_id = call.arg<std::string>("voiceId");
  const auto speed = call.arg<float>("speed");
  // The page that follows the voice word by word passes a channel; the answer stays the WAV file.
  std::optional<core::Channel> words_channel;
  if (call.opt_arg<std::string>(kWordsChannelArg)) words_channel.emplace(call.channel(kWordsChannelArg));
  try {
    const TtsPaths paths = resolve_tts_paths(call.app());
    auto& state = call.state<TtsState>("state");
    GeneratedAudio audio = synthesize_with_voice(state, text, voice_id, speed, paths, sherpa_lib_dir(paths));
    // Checked before the words are sent, so the page gets no words for an audio that is then
    // refused.
    if (!wav_fits(audio.size())) throw common::UserError("audio is too long for a WAV file");
    // The word marks and the sample rate are still read from `audio` below, so this call has to
    // leave them in place.
    const std::string wav = take_wav(audio);
    if (words_channel) {
      // Sent before the answer on the same connection, so the words are there when the audio is.
      words_channel->send(word_message(page_words(text, audio.words, audio.sample_rate)));
      words_channel->end();
    }
    core::Json bytes = core::Json::array();
    // The unsigned type keeps high bytes positive: 0xFF goes out as 255, not as -1 where char is
    // signed.
    for (unsigned char c : wav) bytes.push_back(c);
    return bytes;
  } catch (const common::UserError&) {
    throw;
  } catch (const std::exception& e) {
    throw common::UserError(std::string("synthesis thread panicked: ") + e.what());
  }
}

}  // namespace vellumly::tts
