/*
 * Runs speech recognition through the sherpa-onnx library: it locates the model's files, creates a
 * recogniser from them, and turns samples into JSON and that JSON into plain text.
 * create_sherpa_recognizer returns a recogniser that holds the library for as long as it lives.
 * Its recognize_json yields the raw result, which read_recognition_result then parses. Exceptions
 * from the library calls on a recogniser or stream are caught here and become a failure text or an
 * empty result.
 */
#include "stt/recognizer.hpp"

#include <sys/stat.h>

#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "platform/sherpa_onnx.hpp"
#include "stt/common.hpp"
#include "stt/constants.hpp"

namespace vellumly::stt {

namespace fs = std::filesystem;
namespace sherpa = platform::sherpa;

// The recogniser's JSON result; only "text" is used.
struct ResultJson {
  std::string text;
  std::vector<std::string> tokens;
  std::optional<std::vector<double>> timestamps;
  std::optional<std::vector<double>> durations;
};

SttModelPaths stt_model_paths(const fs::path& base) {
  SttModelPaths p;
  p.dir = base / "stt" / kInt8ModelFolder;
  p.encoder = p.dir / "encoder.int8.onnx";
  p.decoder = p.dir / "decoder.int8.onnx";
  p.joiner = p.dir / "joiner.int8.onnx";
  p.tokens = p.dir / "tokens.txt";
  return p;
}

// The encoder must reach a minimum size, so one cut short below kMinEncoderBytes does not count as
// installed. For the other three files it is enough to be regular files.
bool int8_model_installed(const SttModelPaths& paths) {
  struct stat st {};
  if (::stat(paths.encoder.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < kMinEncoderBytes) return false;
  return is_regular(paths.decoder) && is_regular(paths.joiner) && is_regular(paths.tokens);
}

// Any failure of stat reads as "missing", also when the file exists but cannot be reached. An
// empty file gives "0 bytes", which keeps the two cases apart in the failure text.
std::string describe_model_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_size) + " bytes";
}

namespace {

// Owns one native recogniser. The shared library pointer is held beside it because the destructor
// body still calls into the library; lib_ is released only after that body has run.
class SherpaRecognizer : public Recognizer {
 public:
  SherpaRecognizer(std::shared_ptr<const sherpa::Library> lib, const sherpa::OfflineRecognizer* recognizer)
      : lib_(std::move(lib)), recognizer_(recognizer) {}
  ~SherpaRecognizer() override {
    try {
      lib_->destroy_offline_recognizer(recognizer_);
    } catch (...) {
    }
  }

  // Uses a fresh stream for each call, so no audio carries over from one call to the next. The
  // result is empty when no stream could be made, when the library returned no JSON, or when a
  // call threw.
  std::optional<std::string> recognize_json(std::span<const float> samples) override {
    const sherpa::OfflineStream* stream = nullptr;
    std::optional<std::string> out;
    try {
      stream = lib_->create_offline_stream(recognizer_);
      if (stream) {
        lib_->accept_waveform_offline(stream, static_cast<std::int32_t>(kTargetRate), samples.data(),
                                      static_cast<std::int32_t>(samples.size()));
        lib_->decode_offline_stream(recognizer_, stream);
        if (const char* json = lib_->get_offline_stream_result_as_json(stream)) {
          // Copied before the next line hands the buffer back to the library that allocated it.
          out = std::string(json);
          lib_->destroy_offline_stream_result_json(json);
        }
      }
    } catch (...) {
      out.reset();
    }
    // Kept outside the try block above so that the stream is released on the failure path too.
    if (stream) {
      try {
        lib_->destroy_offline_stream(stream);
      } catch (...) {
      }
    }
    return out;
  }

 private:
  std::shared_ptr<const sherpa::Library> lib_;
  const sherpa::OfflineRecognizer* recognizer_;
};

int recognizer_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown; one thread is used then, since
  // the minimum below would pass the 0 on.
  if (n == 0) return 1;
  return static_cast<int>(std::min<unsigned>(n, kMaxRecognizerThreads));
}

}  // namespace

std::variant<SharedRecognizer, std::string> create_sherpa_recognizer(const fs::path& lib_dir, const SttModelPaths& paths) {
  // These strings must stay alive until the recogniser has been created, because the config below
  // stores only pointers into them.
  const std::string encoder = lossy_path(paths.encoder);
  const std::string decoder = lossy_path(paths.decoder);
  const std::string joiner = lossy_path(paths.joiner);
  const std::string tokens = lossy_path(paths.tokens);
  // The file sizes are read when this is called, not here, so the text shows the files as they are
  // at the moment of failure. A library that cannot be loaded gives the same text as a recogniser
  // that cannot be created.
  auto failure = [&] {
    return "failed to create sherpa-onnx OfflineRecognizer (encoder: " + encoder + " [" +
           describe_model_file(paths.encoder) + "]; decoder: " + decoder + " [" + describe_model_file(paths.decoder) +
           "]; joiner: " + joiner + " [" + describe_model_file(paths.joiner) + "]; tokens: " + tokens + " [" +
           describe_model_file(paths.tokens) + "])";
  };
  auto loaded = sherpa::load_library(lib_dir);
  if (std::holds_alternative<std::string>(loaded)) return failure();
  auto lib = std::get<std::shared_ptr<const sherpa::Library>>(loaded);

  // The empty braces zero the whole struct, so each option not set below reaches the library as 0
  // or null rather than as stray memory.
  sherpa::OfflineRecognizerConfig config{};
  config.feat_config.sample_rate = static_cast<std::int32_t>(kTargetRate);
  config.feat_config.feature_dim = kFeatureDim;
  config.model_config.transducer.encoder = encoder.c_str();
  config.model_config.transducer.decoder = decoder.c_str();
  config.model_config.transducer.joiner = joiner.c_str();
  config.model_config.tokens = tokens.c_str();
  config.model_config.num_threads = recognizer_threads();
  config.model_config.debug = 0;
  config.model_config.provider = "cpu";
  config.model_config.model_type = "nemo_transducer";
  config.max_active_paths = kMaxActivePaths;

  const sherpa::OfflineRecognizer* recognizer = nullptr;
  try {
    recognizer = lib->create_offline_recognizer(&config);
  } catch (...) {
    recognizer = nullptr;
  }
  if (!recognizer) return failure();
  return SharedRecognizer(std::make_shared<SherpaRecognizer>(std::move(lib), recognizer));
}

}  // namespace vellumly::stt

namespace vellumly::json {
// Tells the JSON reader which key fills which member. It has to stand before
// read_recognition_result, because a specialisation must be declared before the first use that
// would instantiate the template.
template <>
struct Record<stt::ResultJson> {
  static constexpr std::string_view name = "ResultJson";
  static constexpr auto fields =
      std::make_tuple(field("text", &stt::ResultJson::text), field("tokens", &stt::ResultJson::tokens),
                      field("timestamps", &stt::ResultJson::timestamps), field("durations", &stt::ResultJson::durations));
};
}  // namespace vellumly::json

namespace vellumly::stt {

// monostate means the JSON could not be read. Silence is a different outcome: a result whose text
// is blank comes back as a string, not as monostate.
std::variant<std::string, std::monostate> read_recognition_result(std::string_view json_text) {
  try {
    // Bytes that are not valid UTF-8 are replaced before parsing, so a damaged character need not
    // cost the whole transcript.
    const std::string text = common::utf8_lossy(json_text);
    auto result = json::from_text<ResultJson>(text);
    return trimmed_text(result.text);
  } catch (const json::Error&) {
    return std::monostate{};
  }
}

}  // namespace vellumly::stt
