// The speech engine behind an interface: sherpa-onnx's offline synthesis in the program, a
// stand-in in tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vellumly::tts {

// The files of one voice.
struct VoiceFiles {
  std::filesystem::path model;
  std::filesystem::path tokens;
  std::optional<std::filesystem::path> voices;  // the speaker embeddings, when the voice has them
};

// What an engine is created from.
struct EngineConfig {
  std::string family;  // "kokoro", "kitten" or "espeak"
  VoiceFiles files;    // none for "espeak": its voices live in its data folder
  std::filesystem::path espeak_data_dir;
  std::string language;  // "espeak" only: the eSpeak NG language ("en-us", "de")
};

// Where a spoken word starts: its bytes in the text and the first sample of its sound.
struct WordMark {
  std::size_t offset = 0;
  std::size_t length = 0;
  std::size_t sample = 0;
};

// The size of a WAV file's header (16-bit mono PCM).
inline constexpr std::size_t kWavHeaderBytes = 44;

// One generated audio as the engine gives it.
struct GeneratedAudio {
  std::vector<float> samples;
  std::int32_t sample_rate = 0;
  // In text order, for engines that report words (eSpeak NG); empty otherwise.
  std::vector<WordMark> words;
  // Engines that speak in 16-bit samples (eSpeak NG) write them here as a WAV file's data
  // (little-endian) after room for its header, and `samples` stays empty: the WAV file is then
  // this buffer with its header filled in, with no float pass and no copy.
  std::string wav;

  std::size_t size() const { return wav.empty() ? samples.size() : (wav.size() - kWavHeaderBytes) / 2; }
  // The float form of 16-bit audio, for the consumers that mix or encode floats (export).
  void make_float() {
    if (wav.empty()) return;
    samples.resize(size());
    const auto* p = reinterpret_cast<const unsigned char*>(wav.data() + kWavHeaderBytes);
    for (std::size_t i = 0; i < samples.size(); ++i, p += 2) {
      samples[i] = static_cast<float>(static_cast<std::int16_t>(p[0] | p[1] << 8)) / 32768.0f;
    }
    wav = {};
  }
};

// A created engine. Several threads may generate with one engine at once.
class Synthesizer {
 public:
  virtual ~Synthesizer() = default;
  // None when the engine gives no audio. `text` holds no NUL.
  virtual std::optional<GeneratedAudio> generate(const std::string& text, float speed, std::int32_t speaker) = 0;
};

// A created engine; or null when the engine refused the configuration; or a text that says why
// no engine could be tried at all (the library cannot be loaded).
using EngineOutcome = std::variant<std::shared_ptr<Synthesizer>, std::string>;
using EngineFactory = std::function<EngineOutcome(const EngineConfig&)>;

// sherpa-onnx's offline synthesis from the library in `lib_dir`.
EngineOutcome create_sherpa_synthesizer(const std::filesystem::path& lib_dir, const EngineConfig& config);

// eSpeak NG speaking `config.language` with the data in `config.espeak_data_dir`; a text when
// the library cannot start or does not know the language.
EngineOutcome create_espeak_synthesizer(const EngineConfig& config);

}  // namespace vellumly::tts
