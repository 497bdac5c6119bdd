// The fallback recogniser behind an interface: sherpa-onnx's offline transducer in the program,
// a stand-in in tests.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace vellumly::stt {

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // Recognises 16 kHz mono samples; the result as the recogniser's JSON text, or none when
  // there is no result.
  virtual std::optional<std::string> recognize_json(std::span<const float> samples) = 0;
};
using SharedRecognizer = std::shared_ptr<Recognizer>;

// The int8 model's files.
struct SttModelPaths {
  std::filesystem::path dir;
  std::filesystem::path encoder;
  std::filesystem::path decoder;
  std::filesystem::path joiner;
  std::filesystem::path tokens;
};
SttModelPaths stt_model_paths(const std::filesystem::path& base);
// The encoder is at least 100 MiB (following links); decoder, joiner and tokens are regular files.
bool int8_model_installed(const SttModelPaths& paths);
// "{} bytes", or "missing" when the metadata cannot be read.
std::string describe_model_file(const std::filesystem::path& path);

// Creates sherpa-onnx's offline transducer recogniser from the library in `lib_dir`. Failure:
// "failed to create sherpa-onnx OfflineRecognizer (...)" naming the four files.
std::variant<SharedRecognizer, std::string> create_sherpa_recognizer(const std::filesystem::path& lib_dir,
                                                                     const SttModelPaths& paths);

// Reads a recogniser's JSON result: its "text" without surrounding white space, or
// "recognition produced no result".
std::variant<std::string, std::monostate> read_recognition_result(std::string_view json_text);

}  // namespace vellumly::stt
