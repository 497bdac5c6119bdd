// The outside speech engine library: finding it, loading it with its model, keeping one loaded
// engine for reuse, transcribing and releasing. Its C interface is resources/parakeet_capi.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "core/app.hpp"
#include "platform/shared_library.hpp"

namespace vellumly::stt {

struct SttState;

// One loaded library with one loaded model; released (model freed, library closed) when the
// last holder lets go.
class ParakeetEngine {
 public:
  using AbiVersionFn = std::int32_t (*)();
  using LoadFn = void* (*)(const char*);
  using FreeFn = void (*)(void*);
  using FreeStringFn = void (*)(char*);
  using LastErrorFn = const char* (*)(void*);
  using TranscribeFn = char* (*)(void*, const float*, std::int32_t, std::int32_t, std::int32_t);
  using TranscribeLangFn = char* (*)(void*, const float*, std::int32_t, std::int32_t, std::int32_t, const char*);

  struct EntryPoints {
    AbiVersionFn abi_version = nullptr;
    LoadFn load = nullptr;
    FreeFn free = nullptr;
    FreeStringFn free_string = nullptr;
    LastErrorFn last_error = nullptr;
    TranscribeFn transcribe_pcm = nullptr;
    TranscribeLangFn transcribe_pcm_lang = nullptr;
  };

  ParakeetEngine(EntryPoints entry, platform::SharedLibrary library, void* model)
      : entry_(entry), library_(std::move(library)), model_(model) {}
  ~ParakeetEngine();
  ParakeetEngine(const ParakeetEngine&) = delete;
  ParakeetEngine& operator=(const ParakeetEngine&) = delete;

  const EntryPoints& entry() const { return entry_; }
  void* model() const { return model_; }

 private:
  EntryPoints entry_;
  platform::SharedLibrary library_;
  void* model_;
};
using SharedEngine = std::shared_ptr<ParakeetEngine>;

// The cached engine and the model path it was loaded for.
struct EngineCacheEntry {
  std::filesystem::path model_path;
  SharedEngine engine;
};

// The resource copy when it is a regular file, else the data folder's copy, else none.
std::optional<std::filesystem::path> locate_parakeet_library(const core::App& app);
// A library file was found and the system loader accepted it (it is unloaded again at once).
bool parakeet_engine_available(const core::App& app);
// The cached engine for this model, or a newly loaded one (then cached). Failure: its text.
std::variant<SharedEngine, std::string> load_parakeet_engine(const core::App& app, SttState& state,
                                                             const std::filesystem::path& model_path);
// The outcome of a transcription: the text, or the failure text.
struct Transcript {
  bool ok = false;
  std::string text;
};
// Transcribes 16 kHz mono samples; `language` none lets the engine choose.
Transcript parakeet_transcribe(const ParakeetEngine& engine, std::span<const float> samples,
                               const std::optional<std::string>& language);

core::Reply stt_engine_status(core::Call& call);

}  // namespace vellumly::stt
