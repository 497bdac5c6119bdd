/*
 * Finds the speech engine library on disk, loads it with a model and runs transcriptions through
 * its C functions. Loading goes from the cache lookup to the library file, its symbols, the ABI
 * check and the model, and stops at the first failure with a text for the caller. The finished
 * engine is put in the cache held by SttState, which has room for one engine and is keyed by model
 * path. Engines are shared pointers, so one that is replaced in the cache lives on until its last
 * user drops it.
 */
#include "stt/parakeet.hpp"

#include <cstring>

#include "common/guarded.hpp"
#include "common/utf8.hpp"
#include "stt/common.hpp"
#include "stt/constants.hpp"
#include "stt/download.hpp"
#include "stt/settings.hpp"
#include "stt/state.hpp"

namespace vellumly::stt {

namespace fs = std::filesystem;

namespace {

// The loader can fail without giving a reason; `silent` then stands in, so a failure text never
// ends in nothing after its colon.
std::string loader_text(const std::string& error, const char* silent) { return error.empty() ? silent : error; }

// Opens the library file; on failure the text after "failed to load ...: ".
platform::SharedLibrary open_library(const fs::path& file, std::string& error) {
  auto library = platform::SharedLibrary::open(file, error);
  if (!library.is_open()) error = loader_text(error, "dlopen failed, but system did not report the error");
  return library;
}

// Fn is deduced from the EntryPoints field passed as `out`, so the field's declared type alone
// decides the signature the address is called with. The loader cannot check it; a wrong type would
// show up only when the function is called. `out` is left untouched on failure.
template <class Fn>
bool resolve_parakeet_symbol(const platform::SharedLibrary& library, const char* name, Fn& out, std::string& failure) {
  std::string error;
  void* address = library.symbol(name, error);
  if (!address) {
    failure = std::string("parakeet engine library is missing expected symbol ") + name + ": " +
              loader_text(error, "dlsym failed, but system did not report the error");
    return false;
  }
  out = reinterpret_cast<Fn>(address);
  return true;
}

// Gives a name fit for a user message: "/models/a.gguf" becomes "a.gguf", while a path ending in a
// slash, a dot name or a name that is not UTF-8 becomes "the voice model".
std::string model_display_name(const fs::path& model_path) {
  const std::string name = model_path.filename().string();
  if (name.empty() || name == "." || name == ".." || !common::is_valid_utf8(name)) return "the voice model";
  return name;
}

}  // namespace

// The model must be freed while the library is still loaded, since entry_.free points into it.
// That holds because this body runs before the members, library_ among them, are destroyed.
ParakeetEngine::~ParakeetEngine() {
  if (model_) entry_.free(model_);
}

std::optional<fs::path> locate_parakeet_library(const core::App& app) {
  const auto& settings = app.settings().get<SttSettings>();
  if (settings.resource_dir) {
    const fs::path shipped = *settings.resource_dir / kParakeetResourceFolder / kParakeetResourceFile;
    if (is_regular(shipped)) return shipped;
  }
  if (!app.data_dir()) return std::nullopt;
  const fs::path installed = *app.data_dir() / "stt" / "lib" / kParakeetLibraryFile;
  if (is_regular(installed)) return installed;
  return std::nullopt;
}

// Symbols, ABI version and model are not looked at here, so load_parakeet_engine can still fail
// after this returned true.
bool parakeet_engine_available(const core::App& app) {
  auto file = locate_parakeet_library(app);
  if (!file) return false;
  std::string error;
  return open_library(*file, error).is_open();
}

std::variant<SharedEngine, std::string> load_parakeet_engine(const core::App& app, SttState& state,
                                                             const fs::path& model_path) {
  try {
    // A null result means nothing is cached or the cached engine belongs to another model. The
    // returned copy of the shared pointer keeps the engine alive even if the slot is overwritten
    // later.
    if (auto cached = state.engine_cache.with([&](std::optional<EngineCacheEntry>& entry) -> SharedEngine {
          if (entry && entry->model_path == model_path) return entry->engine;
          return nullptr;
        })) {
      return cached;
    }
  } catch (const common::Poisoned& e) {
    return std::string(e.what());
  }

  auto file = locate_parakeet_library(app);
  if (!file) return std::string("parakeet.cpp engine library not found");
  std::string error;
  platform::SharedLibrary library = open_library(*file, error);
  if (!library.is_open()) return "failed to load parakeet engine library " + file->string() + ": " + error;

  ParakeetEngine::EntryPoints entry;
  std::string failure;
  // The first missing symbol ends the chain and its text is returned, so past this point each
  // entry point is set.
  if (!resolve_parakeet_symbol(library, "parakeet_capi_abi_version", entry.abi_version, failure) ||
      !resolve_parakeet_symbol(library, "parakeet_capi_load", entry.load, failure) ||
      !resolve_parakeet_symbol(library, "parakeet_capi_free", entry.free, failure) ||
      !resolve_parakeet_symbol(library, "parakeet_capi_free_string", entry.free_string, failure) ||
      !resolve_parakeet_symbol(library, "parakeet_capi_last_error", entry.last_error, failure) ||
      !resolve_parakeet_symbol(library, "parakeet_capi_transcribe_pcm", entry.transcribe_pcm, failure) ||
      !resolve_parakeet_symbol(library, "parakeet_capi_transcribe_pcm_lang", entry.transcribe_pcm_lang, failure)) {
    return failure;
  }
  // This has to come before any other call into the library: the version query takes no arguments,
  // while the others depend on signatures that the version vouches for.
  const std::int32_t abi = entry.abi_version();
  if (abi != kParakeetAbiVersion) {
    return "parakeet engine library ABI mismatch: library reports abi_version " + std::to_string(abi) +
           ", this build was verified against abi_version " + std::to_string(kParakeetAbiVersion) +
           " (resources/parakeet_capi.h); refusing to call into a library whose function signatures may not "
           "match what this file assumes";
  }
  const std::string path_text = lossy_path(model_path);
  // c_str() would end at the first NUL, so "a", NUL, "b" would reach the library as just "a" and
  // name a different file.
  if (path_text.find('\0') != std::string::npos) return std::string("GGUF model path contains an embedded NUL byte");
  void* model = entry.load(path_text.c_str());
  if (!model) {
    return model_display_name(model_path) +
           " failed to load. This can mean not enough free memory, or a corrupt or incompatible model file. "
           "(parakeet_capi_load returned NULL for " +
           path_text + ", library " + file->string() + ")";
  }
  // From here the engine owns both the model and the library. The entry points stay valid because
  // the library moves in with them.
  auto engine = std::make_shared<ParakeetEngine>(entry, std::move(library), model);
  try {
    state.engine_cache.with([&](std::optional<EngineCacheEntry>& slot) { slot = EngineCacheEntry{model_path, engine}; });
  } catch (const common::Poisoned& e) {
    // The new engine has no other holder at this point, so returning releases its model and
    // library again.
    return std::string(e.what());
  }
  return engine;
}

Transcript parakeet_transcribe(const ParakeetEngine& engine, std::span<const float> samples,
                               const std::optional<std::string>& language) {
  // Checked before the cast below, which could otherwise turn a large count into a wrong or
  // negative one.
  if (samples.size() > kParakeetMaxSamples) return {false, "pcm buffer exceeds the C-API's i32 sample-count limit"};
  const auto count = static_cast<std::int32_t>(samples.size());
  const auto& entry = engine.entry();
  char* result = nullptr;
  if (language) {
    if (language->find('\0') != std::string::npos) return {false, "target_lang contains an embedded NUL byte"};
    result = entry.transcribe_pcm_lang(engine.model(), samples.data(), count, kParakeetSampleRate, 0, language->c_str());
  } else {
    result = entry.transcribe_pcm(engine.model(), samples.data(), count, kParakeetSampleRate, 0);
  }
  if (result) {
    // The text is copied out first, because the buffer belongs to the library and must go back
    // through its own free_string.
    std::string text = trimmed_text(result);
    entry.free_string(result);
    return {true, std::move(text)};
  }
  // A null or empty reason falls through to the fixed text below.
  const char* why = entry.last_error(engine.model());
  if (why && *why) return {false, common::utf8_lossy(why)};
  return {false, "parakeet_capi_transcribe_pcm failed"};
}

core::Reply stt_engine_status(core::Call& call) {
  // "downloadable" lets the page offer the engine download only where it can succeed.
  return core::Json{{"installed", parakeet_engine_available(call.app())},
                    {"downloadable", stt_engine_downloadable(call.app().settings().get<SttSettings>())}};
}

}  // namespace vellumly::stt
