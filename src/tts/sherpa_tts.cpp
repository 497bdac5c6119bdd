// sherpa-onnx's offline synthesis through its C interface. The package ships no header: the
// structs are the layouts of the pinned version, and a library of another version is refused.
// The library can throw C++ exceptions through its C functions (a corrupt model): every call is
// made inside a try block.
#include <dlfcn.h>

#include <cstring>
#include <map>
#include <mutex>

#include "tts/synthesizer.hpp"
#include "tts/constants.hpp"

namespace vellumly::tts {

namespace fs = std::filesystem;

namespace {

inline constexpr const char* kSherpaLibrary = "libsherpa-onnx-c-api.so";
inline constexpr const char* kSherpaVersion = "1.13.4";

extern "C" {
struct VitsConfig {
  const char *model, *lexicon, *tokens, *data_dir;
  float noise_scale, noise_scale_w, length_scale;
  const char* dict_dir;
};
struct MatchaConfig {
  const char *acoustic_model, *vocoder, *lexicon, *tokens, *data_dir;
  float noise_scale, length_scale;
  const char* dict_dir;
};
struct KokoroConfig {
  const char *model, *voices, *tokens, *data_dir;
  float length_scale;
  const char *dict_dir, *lexicon, *lang;
};
struct KittenConfig {
  const char *model, *voices, *tokens, *data_dir;
  float length_scale;
};
struct ZipvoiceConfig {
  const char *tokens, *encoder, *decoder, *vocoder, *data_dir, *lexicon;
  float feat_scale, t_shift, target_rms, guidance_scale;
};
struct PocketConfig {
  const char *lm_flow, *lm_main, *encoder, *decoder, *text_conditioner, *vocab_json, *token_scores_json;
  std::int32_t voice_embedding_cache_capacity;
};
struct SupertonicConfig {
  const char *duration_predictor, *text_encoder, *vector_estimator, *vocoder, *tts_json, *unicode_indexer,
      *voice_style;
};
struct TtsModelConfig {
  VitsConfig vits;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
  MatchaConfig matcha;
  KokoroConfig kokoro;
  KittenConfig kitten;
  ZipvoiceConfig zipvoice;
  PocketConfig pocket;
  SupertonicConfig supertonic;
};
struct TtsConfig {
  TtsModelConfig model;
  const char* rule_fsts;
  std::int32_t max_num_sentences;
  const char* rule_fars;
  float silence_scale;
};
struct GeneratedAudioC {
  const float* samples;
  std::int32_t n;
  std::int32_t sample_rate;
};
struct GenerationConfig {
  float silence_scale;
  float speed;
  std::int32_t sid;
  const float* reference_audio;
  std::int32_t reference_audio_len;
  std::int32_t reference_sample_rate;
  const char* reference_text;
  std::int32_t num_steps;
  const char* extra;
};
struct OfflineTts;
using ProgressCallback = std::int32_t (*)(const float*, std::int32_t, float, void*);
}

struct TtsLibrary {
  void* handle = nullptr;
  const OfflineTts* (*create)(const TtsConfig*) = nullptr;
  void (*destroy)(const OfflineTts*) = nullptr;
  const GeneratedAudioC* (*generate)(const OfflineTts*, const char*, const GenerationConfig*, ProgressCallback,
                                     void*) = nullptr;
  void (*destroy_audio)(const GeneratedAudioC*) = nullptr;
};

std::string loader_error(const char* fallback) {
  const char* e = ::dlerror();
  return e ? e : fallback;
}

// Opens the library in `lib_dir` by its full path, once per process and folder, and keeps it.
const TtsLibrary* load_tts_library(const fs::path& lib_dir, std::string& error) {
  static std::mutex mutex;
  static std::map<fs::path, TtsLibrary> loaded;
  std::lock_guard lock(mutex);
  if (auto it = loaded.find(lib_dir); it != loaded.end()) return &it->second;
  const fs::path file = lib_dir / kSherpaLibrary;
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    error = "failed to load sherpa-onnx library " + file.string() + ": " +
            loader_error("dlopen failed, but system did not report the error");
    return nullptr;
  }
  auto find = [&](const char* name) { return ::dlsym(handle, name); };
  auto version = reinterpret_cast<const char* (*)()>(find("SherpaOnnxGetVersionStr"));
  if (!version || std::strcmp(version(), kSherpaVersion) != 0) {
    error = "sherpa-onnx library " + file.string() + " is not version " + kSherpaVersion;
    ::dlclose(handle);
    return nullptr;
  }
  TtsLibrary lib;
  lib.handle = handle;
  lib.create = reinterpret_cast<decltype(lib.create)>(find("SherpaOnnxCreateOfflineTts"));
  lib.destroy = reinterpret_cast<decltype(lib.destroy)>(find("SherpaOnnxDestroyOfflineTts"));
  lib.generate = reinterpret_cast<decltype(lib.generate)>(find("SherpaOnnxOfflineTtsGenerateWithConfig"));
  lib.destroy_audio = reinterpret_cast<decltype(lib.destroy_audio)>(find("SherpaOnnxDestroyOfflineTtsGeneratedAudio"));
  if (!lib.create || !lib.destroy || !lib.generate || !lib.destroy_audio) {
    error = "sherpa-onnx library " + file.string() + " lacks its synthesis functions";
    ::dlclose(handle);
    return nullptr;
  }
  return &loaded.emplace(lib_dir, lib).first->second;
}

class SherpaSynthesizer final : public Synthesizer {
 public:
  SherpaSynthesizer(const TtsLibrary* lib, const OfflineTts* tts) : lib_(lib), tts_(tts) {}
  ~SherpaSynthesizer() override {
    try {
      lib_->destroy(tts_);
    } catch (...) {
    }
  }

  std::optional<GeneratedAudio> generate(const std::string& text, float speed, std::int32_t speaker) override {
    GenerationConfig config{};
    config.silence_scale = kGenerationSilenceScale;
    config.speed = speed;
    config.sid = speaker;
    config.num_steps = kGenerationSteps;
    config.extra = "{}";
    const GeneratedAudioC* audio = nullptr;
    try {
      audio = lib_->generate(tts_, text.c_str(), &config, nullptr, nullptr);
    } catch (...) {
      audio = nullptr;
    }
    if (!audio) return std::nullopt;
    GeneratedAudio out;
    out.sample_rate = audio->sample_rate;
    if (out.sample_rate > 0 && audio->samples && audio->n > 0) out.samples.assign(audio->samples, audio->samples + audio->n);
    lib_->destroy_audio(audio);
    return out;
  }

 private:
  const TtsLibrary* lib_;
  const OfflineTts* tts_;
};

}  // namespace

EngineOutcome create_sherpa_synthesizer(const fs::path& lib_dir, const EngineConfig& config) {
  std::string error;
  const TtsLibrary* lib = load_tts_library(lib_dir, error);
  if (!lib) return error;
  const std::string model = config.files.model.string();
  const std::string tokens = config.files.tokens.string();
  const std::string voices = config.files.voices ? config.files.voices->string() : std::string();
  const std::string data_dir = config.espeak_data_dir.string();

  TtsConfig c{};
  c.model.num_threads = kEngineThreads;
  c.model.debug = 0;
  const char* speakers = config.files.voices ? voices.c_str() : nullptr;
  if (config.family == "kokoro") {
    c.model.kokoro = KokoroConfig{model.c_str(), speakers, tokens.c_str(), data_dir.c_str(), kLengthScale,
                                  nullptr, nullptr, nullptr};
  } else {
    c.model.kitten = KittenConfig{model.c_str(), speakers, tokens.c_str(), data_dir.c_str(), kLengthScale};
  }
  const OfflineTts* tts = nullptr;
  try {
    tts = lib->create(&c);
  } catch (...) {
    tts = nullptr;
  }
  if (!tts) return std::shared_ptr<Synthesizer>();
  return std::shared_ptr<Synthesizer>(std::make_shared<SherpaSynthesizer>(lib, tts));
}

}  // namespace vellumly::tts
