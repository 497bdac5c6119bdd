#pragma once

#include <atomic>

namespace vellumly::tts {

// Cache of speech synthesis engines.
struct TtsState {};

// Set to stop a running audio export.
struct AudioExportCancel {
  std::atomic<bool> cancelled{false};
};

}  // namespace vellumly::tts
