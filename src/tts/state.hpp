// The shared state of read aloud: the cache of synthesis engines and the export's cancel flag.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "common/guarded.hpp"
#include "tts/synthesizer.hpp"

namespace vellumly::tts {

struct TtsState {
  // One engine per voice folder name. The map holds one reference and every synthesis in
  // progress one more, so evicting an engine never pulls it from under a running synthesis.
  common::Guarded<std::map<std::string, std::shared_ptr<Synthesizer>>> engines{"tts engine cache"};
  // Creates engines; empty means the sherpa-onnx engine. Tests put a stand-in here.
  EngineFactory factory;
};

// Set to stop a running audio export.
struct AudioExportCancel {
  std::atomic<bool> cancelled{false};
};

}  // namespace vellumly::tts
