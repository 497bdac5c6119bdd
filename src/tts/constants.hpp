// Names, limits and fixed settings of read aloud.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vellumly::tts {

// The voice that ships with the program, and the only one that cannot be deleted.
inline constexpr std::string_view kFallbackVoiceId = "kitten-nano-en-v0_8-int8";

// The built-in voice that speaks while the fallback voice's files are absent. An id may name a
// language after the separator ("espeak-ng:de"); a ":" never names a voice folder, so these ids
// cannot meet a downloaded voice.
inline constexpr std::string_view kEspeakVoiceId = "espeak-ng";
inline constexpr std::string_view kBuiltinVoiceName = "eSpeak NG (built-in)";
inline constexpr char kEspeakLanguageSeparator = ':';
inline constexpr std::string_view kEspeakDefaultLanguage = "en-us";
inline constexpr std::size_t kEspeakLanguageMaxChars = 32;
// The file that tells a usable espeak-ng data folder from an empty one.
inline constexpr std::string_view kEspeakPhonemeTable = "phontab";
// eSpeak NG's words per minute at speed 1, and the bounds it accepts.
inline constexpr int kEspeakNormalRate = 175;
inline constexpr int kEspeakMinRate = 80;
inline constexpr int kEspeakMaxRate = 450;
// Guessing the room a text's speech needs: few characters per word (a long guess), and a bound
// on what is reserved up front (about 4 hours at 22,050 Hz).
inline constexpr double kEspeakMinCharsPerWord = 4.0;
inline constexpr std::size_t kEspeakMaxReservedSamples = std::size_t{1} << 28;
// The large page size a long text's audio buffer asks for.
inline constexpr std::uintptr_t kLargePageBytes = std::uintptr_t{2} << 20;
// The milliseconds of sound eSpeak NG hands over per callback.
inline constexpr int kEspeakBufferMs = 200;

// The optional argument of `synthesize` that carries the spoken words to the page.
inline constexpr std::string_view kWordsChannelArg = "onWords";

// Folders and files of the resource folder and the data folder.
inline constexpr std::string_view kResourcesFolder = "resources";
inline constexpr std::string_view kEspeakFolder = "espeak-ng-data";
inline constexpr std::string_view kVoicesFolder = "voices";
inline constexpr std::string_view kCatalogFile = "voice-catalog.json";
inline constexpr std::string_view kModelSuffix = ".onnx";
inline constexpr std::string_view kTokensFile = "tokens.txt";
inline constexpr std::string_view kSpeakerFile = "voices.bin";
// Where the sherpa-onnx library is shipped, below the resource folder.
inline constexpr std::string_view kLibFolder = "lib";

// A smaller model file is a broken download, not a voice.
inline constexpr std::uintmax_t kMinModelBytes = 1'000'000;

// The engine.
inline constexpr int kEngineThreads = 4;
inline constexpr float kLengthScale = 1.0f;
inline constexpr float kGenerationSilenceScale = 0.5f;
inline constexpr int kGenerationSteps = 5;
inline constexpr float kMinSpeed = 0.5f;
inline constexpr float kMaxSpeed = 2.0f;

// Export: silence between chunks, and the MP3 settings.
inline constexpr std::int64_t kChunkGapMs = 180;
inline constexpr int kMp3BitrateKbps = 128;
inline constexpr int kMp3Quality = 5;
inline constexpr std::size_t kMp3BufferSlack = 7200;
// Room for LAME's tag frame (one frame: at most 2,881 bytes).
inline constexpr std::size_t kMp3TagFrameMax = 8192;
// Processors per export worker.
inline constexpr unsigned kProcessorsPerWorker = 4;

// Voice download.
inline constexpr std::size_t kStreamPiece = 8192;
inline constexpr int kStagingNameAttempts = 65'536;
inline constexpr std::size_t kStagingRandomChars = 6;
inline constexpr std::string_view kStagingPrefix = ".tmp";
// A download that receives no byte for this long has stalled; without a limit it would hold
// the command (which has no cancel) for good.
inline constexpr std::chrono::milliseconds kDownloadIdleLimit{60'000};

}  // namespace vellumly::tts
