/*
 * Loads the speech library once per path and fills a table of typed function pointers from it. A
 * library reaches callers after its functions have been found and its reported version matches;
 * otherwise they get a text saying why. Successful loads are kept in a map under a mutex and
 * shared.
 */
#include "platform/sherpa_onnx.hpp"

#include <map>
#include <mutex>

namespace vellumly::platform::sherpa {

namespace {

// Nothing checks that the type of `out` fits the symbol, so the declared signature must match the
// library's. On failure `out` is untouched and `failure` reads like "libsherpa-onnx-c-api.so has
// no NAME: loader text".
template <class Fn>
bool resolve(const SharedLibrary& library, const char* name, Fn& out, std::string& failure) {
  std::string error;
  void* address = library.symbol(name, error);
  if (!address) {
    failure = std::string(kLibraryFile) + " has no " + name + (error.empty() ? "" : ": " + error);
    return false;
  }
  out = reinterpret_cast<Fn>(address);
  return true;
}

std::variant<std::shared_ptr<const Library>, std::string> open(const std::filesystem::path& file) {
  std::string error;
  auto lib = std::make_shared<Library>();
  lib->library = SharedLibrary::open(file, error);
  if (!lib->library.is_open()) return "cannot load " + file.string() + (error.empty() ? "" : ": " + error);
  std::string failure;
  const SharedLibrary& l = lib->library;
  // The chain stops at the first missing name, so `failure` describes that one. Returning here
  // drops `lib`, which closes the library again.
  if (!resolve(l, "SherpaOnnxGetVersionStr", lib->get_version, failure) ||
      !resolve(l, "SherpaOnnxCreateOfflineRecognizer", lib->create_offline_recognizer, failure) ||
      !resolve(l, "SherpaOnnxDestroyOfflineRecognizer", lib->destroy_offline_recognizer, failure) ||
      !resolve(l, "SherpaOnnxCreateOfflineStream", lib->create_offline_stream, failure) ||
      !resolve(l, "SherpaOnnxDestroyOfflineStream", lib->destroy_offline_stream, failure) ||
      !resolve(l, "SherpaOnnxAcceptWaveformOffline", lib->accept_waveform_offline, failure) ||
      !resolve(l, "SherpaOnnxDecodeOfflineStream", lib->decode_offline_stream, failure) ||
      !resolve(l, "SherpaOnnxGetOfflineStreamResultAsJson", lib->get_offline_stream_result_as_json, failure) ||
      !resolve(l, "SherpaOnnxDestroyOfflineStreamResultJson", lib->destroy_offline_stream_result_json, failure)) {
    return failure;
  }
  const char* version = lib->get_version();
  // The match is exact because the config structs are laid out for this one version. A null
  // version is refused too and shown as "(none)".
  if (!version || std::string(version) != kVersion) {
    return file.string() + " is version " + (version ? version : "(none)") + ", not " + kVersion;
  }
  return std::shared_ptr<const Library>(std::move(lib));
}

}  // namespace

void* Library::symbol(const char* name) const {
  std::string error;
  return library.symbol(name, error);
}

std::variant<std::shared_ptr<const Library>, std::string> load_library(const std::filesystem::path& lib_dir) {
  static std::mutex mutex;
  // Never destroyed: a loaded library stays mapped until the process ends. Unloading it from a
  // static destructor would race its own threads, and would leave its allocations nameless to
  // the leak checker.
  static auto& loaded = *new std::map<std::filesystem::path, std::shared_ptr<const Library>>;
  // The path is the key as it is spelled, without being made canonical.
  const std::filesystem::path file = lib_dir / kLibraryFile;
  // Held through open() as well, so two first callers cannot both load the file.
  std::lock_guard lock(mutex);
  if (auto it = loaded.find(file); it != loaded.end()) return it->second;
  auto result = open(file);
  // Failures are not stored, so a later call tries again.
  if (auto* lib = std::get_if<std::shared_ptr<const Library>>(&result)) loaded.emplace(file, *lib);
  return result;
}

}  // namespace vellumly::platform::sherpa
