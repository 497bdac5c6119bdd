#pragma once

namespace vellumly::stt {

// The active recording.
struct SttState {};
// Dictation model downloads in progress.
struct SttTierDownloadState {};

}  // namespace vellumly::stt
