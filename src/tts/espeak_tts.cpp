// eSpeak NG behind the synthesis interface: the built-in voice that needs no download.
//
// The library keeps one global synthesiser (its data folder, its voice, its parameters), so
// every use goes through one lock, and a voice object only remembers its language. Its data
// folder is fixed when it starts: another folder restarts it.

#include <espeak-ng/speak_lib.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <mutex>

#include "tts/constants.hpp"
#include "tts/synthesizer.hpp"

namespace vellumly::tts {

namespace fs = std::filesystem;

namespace {

struct Library {
  std::mutex mutex;
  bool started = false;
  fs::path data_parent;  // the folder that holds "espeak-ng-data", as the library wants it
  int sample_rate = 0;
  std::string language;  // the voice set last
};

Library& library() {
  static Library lib;
  return lib;
}

// What one synthesis collects from the library's callbacks.
struct Collector {
  std::string wav;  // room for a WAV header, then the samples
  std::vector<WordMark> words;
  const std::vector<std::size_t>* char_offsets = nullptr;  // byte offset of each character, and the end
  int sample_rate = 0;
};

int on_audio(short* wav, int count, espeak_EVENT* events) {
  if (!events) return 0;
  auto* out = static_cast<Collector*>(events->user_data);
  if (!out) return 0;
  // Kept as the library gives it: the WAV file is these very samples. The room reserved up front
  // usually holds the whole text, so a long text is not copied again as it grows.
  if (wav && count > 0) {
    if constexpr (std::endian::native == std::endian::little) {
      out->wav.append(reinterpret_cast<const char*>(wav), static_cast<std::size_t>(count) * 2);
    } else {
      for (int i = 0; i < count; ++i) {
        const auto v = static_cast<std::uint16_t>(wav[i]);
        out->wav += static_cast<char>(v & 0xff);
        out->wav += static_cast<char>(v >> 8);
      }
    }
  }
  for (const espeak_EVENT* e = events; e->type != espeakEVENT_LIST_TERMINATED; ++e) {
    if (e->type != espeakEVENT_WORD || e->text_position <= 0) continue;
    // Positions count characters from 1; the text's own offsets are bytes.
    const auto& at = *out->char_offsets;
    const std::size_t first = std::min(static_cast<std::size_t>(e->text_position - 1), at.size() - 1);
    const std::size_t last = std::min(first + static_cast<std::size_t>(std::max(e->length, 0)), at.size() - 1);
    const auto sample = static_cast<std::size_t>(std::max(e->audio_position, 0)) *
                        static_cast<std::size_t>(out->sample_rate) / 1000;
    out->words.push_back({at[first], at[last] - at[first], sample});
  }
  return 0;
}

// The byte offset where each character of UTF-8 `text` starts, then the text's length.
std::vector<std::size_t> character_offsets(const std::string& text) {
  std::vector<std::size_t> out;
  out.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out.push_back(i);
  }
  out.push_back(text.size());
  return out;
}

// Starts the library on `data_dir` (its "espeak-ng-data") unless it already runs on it.
// Called with the lock held.
bool start(Library& lib, const fs::path& data_dir, std::string& error) {
  std::error_code ec;
  fs::path parent = fs::canonical(data_dir, ec).parent_path();
  if (ec) {
    error = "eSpeak NG data folder missing at " + data_dir.string();
    return false;
  }
  if (lib.started && lib.data_parent == parent) return true;
  if (lib.started) {
    espeak_Terminate();
    lib.started = false;
  }
  // Without DONT_EXIT the library ends the whole process when its data cannot be read.
  const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, kEspeakBufferMs, parent.c_str(),
                                     espeakINITIALIZE_DONT_EXIT);
  if (rate <= 0) {
    error = "eSpeak NG could not start with its data at " + data_dir.string();
    return false;
  }
  espeak_SetSynthCallback(on_audio);
  lib.started = true;
  lib.data_parent = parent;
  lib.sample_rate = rate;
  lib.language.clear();
  return true;
}

bool use_language(Library& lib, const std::string& language) {
  if (lib.language == language) return true;
  if (espeak_SetVoiceByName(language.c_str()) != EE_OK) return false;
  lib.language = language;
  return true;
}

// Room for the speech of `bytes` of text at `rate` words a minute: a generous guess of the
// characters spoken per word, so that the buffer rarely has to move. Only the pages written are
// ever touched, so too much room costs address space, not memory.
std::size_t expected_samples(std::size_t bytes, int rate, int sample_rate) {
  const double seconds = static_cast<double>(bytes) / kEspeakMinCharsPerWord / rate * 60.0 + 1.0;
  return std::min(static_cast<std::size_t>(seconds * sample_rate), kEspeakMaxReservedSamples);
}

// A long text's buffer is hundreds of megabytes written once, front to back: in large pages it
// takes a few hundred page faults instead of tens of thousands. Only whole large pages inside the
// buffer are marked; a short text's buffer has none and is left as it is.
void prefer_large_pages(char* data, std::size_t bytes) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kLargePageBytes - 1) & ~(kLargePageBytes - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kLargePageBytes - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

int espeak_rate(float speed) {
  const int rate = static_cast<int>(std::lround(static_cast<double>(kEspeakNormalRate) * speed));
  return std::clamp(rate, kEspeakMinRate, kEspeakMaxRate);
}

class EspeakSynthesizer final : public Synthesizer {
 public:
  EspeakSynthesizer(fs::path data_dir, std::string language)
      : data_dir_(std::move(data_dir)), language_(std::move(language)) {}

  std::optional<GeneratedAudio> generate(const std::string& text, float speed, std::int32_t) override {
    const std::vector<std::size_t> offsets = character_offsets(text);
    Collector collected;
    collected.char_offsets = &offsets;
    Library& lib = library();
    std::lock_guard lock(lib.mutex);
    std::string error;
    if (!start(lib, data_dir_, error) || !use_language(lib, language_)) return std::nullopt;
    collected.sample_rate = lib.sample_rate;
    const int rate = espeak_rate(speed);
    collected.wav.reserve(kWavHeaderBytes + 2 * expected_samples(text.size(), rate, lib.sample_rate));
    prefer_large_pages(collected.wav.data(), collected.wav.capacity());
    collected.wav.resize(kWavHeaderBytes);
    espeak_SetParameter(espeakRATE, rate, 0);
    // Plain text only: no SSML and no phoneme brackets, so a note's text is read as written.
    const espeak_ERROR status = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0,
                                             espeakCHARS_UTF8 | espeakENDPAUSE, nullptr, &collected);
    if (status != EE_OK) return std::nullopt;
    GeneratedAudio out;
    out.sample_rate = lib.sample_rate;
    out.wav = std::move(collected.wav);
    out.words = std::move(collected.words);
    return out;
  }

 private:
  fs::path data_dir_;
  std::string language_;
};

}  // namespace

EngineOutcome create_espeak_synthesizer(const EngineConfig& config) {
  Library& lib = library();
  std::lock_guard lock(lib.mutex);
  std::string error;
  if (!start(lib, config.espeak_data_dir, error)) return error;
  if (!use_language(lib, config.language)) return "eSpeak NG has no language '" + config.language + "'";
  return std::shared_ptr<Synthesizer>(std::make_shared<EspeakSynthesizer>(config.espeak_data_dir, config.language));
}

}  // namespace vellumly::tts
