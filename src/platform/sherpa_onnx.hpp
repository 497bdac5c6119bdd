// The pinned sherpa-onnx C API library (libsherpa-onnx-c-api.so with its onnxruntime), opened
// by path from the program's "lib" resource folder, never by a bare name. The package ships no
// header: the structs below are the layouts of the pinned version, declared by us; a library
// that reports another version is refused.
//
// The library's C functions can throw C++ exceptions (a corrupt model): every call into it is
// made inside a try block by its caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "platform/shared_library.hpp"

namespace vellumly::platform::sherpa {

inline constexpr const char* kLibraryFile = "libsherpa-onnx-c-api.so";
inline constexpr const char* kVersion = "1.13.4";

extern "C" {
// Offline recognition (the layouts of the pinned version; unused members keep their places).
struct FeatureConfig {
  std::int32_t sample_rate;
  std::int32_t feature_dim;
};
struct OfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};
struct OneModel {
  const char* model;
};
struct OfflineWhisperModelConfig {
  const char *encoder, *decoder, *language, *task;
  std::int32_t tail_paddings, enable_token_timestamps, enable_segment_timestamps;
};
struct OfflineCanaryModelConfig {
  const char *encoder, *decoder, *src_lang, *tgt_lang;
  std::int32_t use_pnc;
};
struct OfflineCohereTranscribeModelConfig {
  const char *encoder, *decoder, *language;
  std::int32_t use_punct, use_itn;
};
struct OfflineFireRedAsrModelConfig {
  const char *encoder, *decoder;
};
struct OfflineMoonshineModelConfig {
  const char *preprocessor, *encoder, *uncached_decoder, *cached_decoder, *merged_decoder;
};
struct OfflineLMConfig {
  const char* model;
  float scale;
};
struct OfflineSenseVoiceModelConfig {
  const char *model, *language;
  std::int32_t use_itn;
};
struct OfflineFunASRNanoModelConfig {
  const char *encoder_adaptor, *llm, *embedding, *tokenizer, *system_prompt, *user_prompt;
  std::int32_t max_new_tokens;
  float temperature, top_p;
  std::int32_t seed;
  const char* language;
  std::int32_t itn;
  const char* hotwords;
};
struct OfflineQwen3ASRModelConfig {
  const char *conv_frontend, *encoder, *decoder, *tokenizer;
  std::int32_t max_total_len, max_new_tokens;
  float temperature, top_p;
  std::int32_t seed;
  const char* hotwords;
};
struct OfflineModelConfig {
  OfflineTransducerModelConfig transducer;
  OneModel paraformer;
  OneModel nemo_ctc;
  OfflineWhisperModelConfig whisper;
  OneModel tdnn;
  const char* tokens;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  OfflineSenseVoiceModelConfig sense_voice;
  OfflineMoonshineModelConfig moonshine;
  OfflineFireRedAsrModelConfig fire_red_asr;
  OneModel dolphin;
  OneModel zipformer_ctc;
  OfflineCanaryModelConfig canary;
  OneModel wenet_ctc;
  OneModel omnilingual;
  OneModel medasr;
  OfflineFunASRNanoModelConfig funasr_nano;
  OneModel fire_red_asr_ctc;
  OfflineQwen3ASRModelConfig qwen3_asr;
  OfflineCohereTranscribeModelConfig cohere_transcribe;
};
struct HomophoneReplacerConfig {
  const char *dict_dir, *lexicon, *rule_fsts;
};
struct OfflineRecognizerConfig {
  FeatureConfig feat_config;
  OfflineModelConfig model_config;
  OfflineLMConfig lm_config;
  const char* decoding_method;
  std::int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  HomophoneReplacerConfig hr;
};
struct OfflineRecognizer;
struct OfflineStream;
}

// The loaded library and the functions dictation calls.
struct Library {
  SharedLibrary library;
  const char* (*get_version)() = nullptr;
  const OfflineRecognizer* (*create_offline_recognizer)(const OfflineRecognizerConfig*) = nullptr;
  void (*destroy_offline_recognizer)(const OfflineRecognizer*) = nullptr;
  const OfflineStream* (*create_offline_stream)(const OfflineRecognizer*) = nullptr;
  void (*destroy_offline_stream)(const OfflineStream*) = nullptr;
  void (*accept_waveform_offline)(const OfflineStream*, std::int32_t, const float*, std::int32_t) = nullptr;
  void (*decode_offline_stream)(const OfflineRecognizer*, const OfflineStream*) = nullptr;
  const char* (*get_offline_stream_result_as_json)(const OfflineStream*) = nullptr;
  void (*destroy_offline_stream_result_json)(const char*) = nullptr;

  // Resolves `name` from the library (for functions other subsystems add); nullptr when absent.
  void* symbol(const char* name) const;
};

// The library in `lib_dir`, loaded once per process and kept; or why it cannot be used.
std::variant<std::shared_ptr<const Library>, std::string> load_library(const std::filesystem::path& lib_dir);

}  // namespace vellumly::platform::sherpa
