// sherpa-onnx's offline synthesis through its C interface. The package ships no header: the
// structs are the layouts of the pinned version, and a library of another version is refused.
// The library can throw C++ exceptions through its C functions (a corrupt model): every call is
// made inside a try block.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "common/utf8.hpp"
#include "platform/sherpa_onnx.hpp"
#include "tts/constants.hpp"
#include "tts/synthesizer.hpp"

namespace vellumly::tts {

namespace fs = std::filesystem;

namespace {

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
  std::shared_ptr<const platform::sherpa::Library> library;  // keeps the library loaded
  const OfflineTts* (*create)(const TtsConfig*) = nullptr;
  void (*destroy)(const OfflineTts*) = nullptr;
  const GeneratedAudioC* (*generate)(const OfflineTts*, const char*, const GenerationConfig*, ProgressCallback,
                                     void*) = nullptr;
  void (*destroy_audio)(const GeneratedAudioC*) = nullptr;
};

// The synthesis functions of the library in `lib_dir` (loaded once, shared with dictation).
const TtsLibrary* load_tts_library(const fs::path& lib_dir, std::string& error) {
  static std::mutex mutex;
  static std::map<fs::path, TtsLibrary> loaded;
  std::lock_guard lock(mutex);
  if (auto it = loaded.find(lib_dir); it != loaded.end()) return &it->second;
  auto opened = platform::sherpa::load_library(lib_dir);
  if (auto* why = std::get_if<std::string>(&opened)) {
    error = "failed to load sherpa-onnx library: " + *why;
    return nullptr;
  }
  TtsLibrary lib;
  lib.library = std::get<std::shared_ptr<const platform::sherpa::Library>>(std::move(opened));
  auto find = [&](const char* name) { return lib.library->symbol(name); };
  lib.create = reinterpret_cast<decltype(lib.create)>(find("SherpaOnnxCreateOfflineTts"));
  lib.destroy = reinterpret_cast<decltype(lib.destroy)>(find("SherpaOnnxDestroyOfflineTts"));
  lib.generate = reinterpret_cast<decltype(lib.generate)>(find("SherpaOnnxOfflineTtsGenerateWithConfig"));
  lib.destroy_audio = reinterpret_cast<decltype(lib.destroy_audio)>(find("SherpaOnnxDestroyOfflineTtsGeneratedAudio"));
  if (!lib.create || !lib.destroy || !lib.generate || !lib.destroy_audio) {
    error = "sherpa-onnx library " + (lib_dir / platform::sherpa::kLibraryFile).string() + " lacks its synthesis functions";
    return nullptr;
  }
  return &loaded.emplace(lib_dir, std::move(lib)).first->second;
}


// ---- Files the library would end the process over --------------------------------------------
//
// sherpa-onnx ends the whole process (_Exit) instead of failing when a model lacks a metadata
// entry it needs, when its style table does not match voices.bin, or when tokens.txt is not in
// its form. Those are the same checks, made here first, so such a voice is refused like any
// other the engine cannot load and the program goes on.

// The metadata entries of an ONNX model (ModelProto field 14, key 1 and value 2 of each entry),
// read by walking the file's top-level fields and skipping the others, so a large model is not
// read whole. None when the file is not such a protobuf.
std::optional<std::map<std::string, std::string>> onnx_metadata(const fs::path& model) {
  std::ifstream in(model, std::ios::binary);
  if (!in) return std::nullopt;
  auto varint = [&](std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const int c = in.get();
      if (c == EOF) return false;
      out |= static_cast<std::uint64_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) return true;
    }
    return false;
  };
  constexpr std::uint64_t kMaxEntryBytes = 16u << 20;
  std::map<std::string, std::string> meta;
  for (;;) {
    std::uint64_t tag = 0;
    if (!varint(tag)) return in.eof() ? std::optional(meta) : std::nullopt;
    std::uint64_t size = 0;
    switch (tag & 7) {
      case 0:
        if (!varint(size)) return std::nullopt;
        continue;
      case 1: size = 8; break;
      case 5: size = 4; break;
      case 2:
        if (!varint(size)) return std::nullopt;
        break;
      default: return std::nullopt;
    }
    if ((tag >> 3) != 14 || (tag & 7) != 2) {
      in.seekg(static_cast<std::streamoff>(size), std::ios::cur);
      if (!in) return std::nullopt;
      continue;
    }
    if (size > kMaxEntryBytes) return std::nullopt;
    std::string entry(size, '\0');
    if (!in.read(entry.data(), static_cast<std::streamsize>(size))) return std::nullopt;
    std::string key, value;
    for (std::size_t at = 0; at < entry.size();) {
      const auto field = static_cast<unsigned char>(entry[at++]);
      std::uint64_t length = 0;
      for (int shift = 0; at < entry.size() && shift < 64; shift += 7) {
        const auto c = static_cast<unsigned char>(entry[at++]);
        length |= static_cast<std::uint64_t>(c & 0x7f) << shift;
        if (!(c & 0x80)) break;
      }
      if ((field & 7) != 2 || length > entry.size() - at) return std::nullopt;
      (field >> 3 == 1 ? key : value) = entry.substr(at, length);
      at += length;
    }
    meta[key] = value;
  }
}

// An integer entry as the library reads it: present, and not negative by atoi.
std::optional<int> meta_int(const std::map<std::string, std::string>& meta, const char* key) {
  auto it = meta.find(key);
  if (it == meta.end() || it->second.empty()) return std::nullopt;
  const int v = std::atoi(it->second.c_str());
  if (v < 0) return std::nullopt;
  return v;
}

// A comma-separated list of integers, empty pieces skipped, each read whole by strtoll.
std::optional<std::vector<std::int32_t>> meta_ints(const std::map<std::string, std::string>& meta, const char* key) {
  auto it = meta.find(key);
  if (it == meta.end() || it->second.empty()) return std::nullopt;
  std::vector<std::int32_t> out;
  std::stringstream pieces(it->second);
  for (std::string piece; std::getline(pieces, piece, ',');) {
    if (piece.empty()) continue;
    char* end = nullptr;
    const long long v = std::strtoll(piece.c_str(), &end, 10);
    if (end == piece.c_str() || *end != '\0' || v != static_cast<std::int32_t>(v)) return std::nullopt;
    out.push_back(static_cast<std::int32_t>(v));
  }
  return out;
}

// The token table read line by line the way the library reads it.
bool tokens_readable(const fs::path& file) {
  std::ifstream is(file);
  if (!is) return false;
  std::set<std::string> seen;
  std::string line, sym;
  while (std::getline(is, line)) {
    std::istringstream iss(line);
    iss >> sym;
    if (iss.eof()) {
      sym = " ";
    } else {
      int id = 0;
      iss >> id;
    }
    iss >> std::ws;
    if (!iss.eof()) return false;
    if (!common::is_valid_utf8(sym)) return false;
    const auto chars = std::count_if(sym.begin(), sym.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    if (chars != 1) {
      if (sym == "<BLNK>") continue;
      return false;
    }
    if (!seen.insert(sym).second) return false;
  }
  return true;
}

// Whether the library can load these files without ending the process.
bool loadable(const EngineConfig& config) {
  if (!tokens_readable(config.files.tokens)) return false;
  // A file that is not a model at all is refused by the library itself, with an error.
  const auto meta = onnx_metadata(config.files.model);
  if (!meta) return true;
  const bool kitten = config.family == "kitten";
  if (kitten) {
    auto type = meta->find("model_type");
    if (type == meta->end() || type->second != "kitten-tts") return false;
  }
  const auto rate = meta_int(*meta, "sample_rate");
  const auto speakers = meta_int(*meta, "n_speakers");
  const auto espeak = meta_int(*meta, "has_espeak");
  if (!rate || !speakers || !espeak) return false;
  if (meta->count("version") && !meta->at("version").empty() && std::atoi(meta->at("version").c_str()) < 0) return false;
  if (kitten && *espeak != 1) return false;
  const auto dims = meta_ints(*meta, "style_dim");
  if (!dims) return false;
  std::int64_t floats = 0;
  if (kitten) {
    if (dims->size() != 2 || (*dims)[0] <= 0) return false;
    floats = std::int64_t{(*dims)[0]} * (*dims)[1] * *speakers;
    if (auto priors = meta->find("speaker_speed_priors"); priors != meta->end() && !priors->second.empty()) {
      std::size_t count = 0;
      std::stringstream pieces(priors->second);
      for (std::string piece; std::getline(pieces, piece, ',');) count += piece.empty() ? 0 : 1;
      if (count != static_cast<std::size_t>(*speakers)) return false;
    }
  } else {
    if (dims->size() != 3 || (*dims)[1] != 1) return false;
    floats = std::int64_t{(*dims)[0]} * (*dims)[2] * *speakers;
  }
  if (!config.files.voices) return true;  // the library's own check refuses it
  std::error_code ec;
  const auto bytes = fs::file_size(*config.files.voices, ec);
  return !ec && static_cast<std::int64_t>(bytes / sizeof(float)) == floats;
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
  if (!loadable(config)) return std::shared_ptr<Synthesizer>();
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
