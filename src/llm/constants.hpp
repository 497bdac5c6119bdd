// The local engine's fixed values. The waits are also fields of `EngineSettings`, whose defaults
// are these constants, so tests can shorten them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vellumly::core {
class App;
}

namespace vellumly::llm {

using namespace std::chrono_literals;

inline constexpr const char* kServerProgram = "llama-server";
inline constexpr const char* kEngineFolder = "engine";
inline constexpr const char* kReleaseFile = "engine-release.txt";
inline constexpr const char* kVerdictFile = "accel-verdict.json";
inline constexpr const char* kChatLogPrev = "chat-server.prev.log";
inline constexpr const char* kServerKeyVariable = "LLAMA_API_KEY";

// Health wait.
inline constexpr int kHealthAttempts = 360;
inline constexpr std::chrono::milliseconds kHealthInterval = 500ms;
inline constexpr std::chrono::milliseconds kHealthRequestTimeout = 2s;

// GPU detection: a hung driver must not freeze a start.
inline constexpr std::chrono::milliseconds kListDevicesLimit = 20s;
inline constexpr std::uint64_t kMinFreeVramMib = 3072;

// Inference probe.
inline constexpr std::chrono::milliseconds kProbeDeadlineGpu = 30s;
inline constexpr std::chrono::milliseconds kProbeDeadlineCpu = 120s;
inline constexpr std::chrono::milliseconds kProbeWatchInterval = 500ms;
inline constexpr std::chrono::milliseconds kProbeBodyLimit = 5s;
inline constexpr double kMinPrefillRate = 30.0;
inline constexpr double kAssumedProbeTokens = 192.0;
inline constexpr std::uint32_t kProbeMaxTokens = 4;

// Chat requests.
inline constexpr std::chrono::milliseconds kChatConnectTimeout = 10s;
inline constexpr std::chrono::milliseconds kChatReadTimeout = 300s;
inline constexpr std::uint32_t kDefaultMaxTokens = 1024;
// A reply that streams faster than this is read in rounds this far apart: each token read and
// sent by itself wakes the program, the browser and the page once per token, and on the same
// machine that work slows the engine's own generation. Far below what an eye can tell apart.
inline constexpr std::chrono::microseconds kChatPieceInterval{4000};

// Ladder.
inline constexpr std::uint32_t kGpuLayerRungs[] = {999, 24, 16, 8};
inline constexpr const char* kGpuUbatchSize = "128";

// Embedding server.
inline constexpr std::uint32_t kEmbedContext = 2048;
inline constexpr int kEmbedAttempts = 2;

// Log tails in failure texts.
inline constexpr std::size_t kLogTailBytes = 2000;

// The engine's part of the settings.
struct EngineSettings {
  // A user's own server program (VELLUMLY_LLAMA_SERVER); none: `llama-server` in the engine folder.
  std::optional<std::filesystem::path> server_program;
  // The engine built at setup and placed beside the program (`engine/llama-server` in the
  // resource folder), used when the engine folder holds none.
  std::optional<std::filesystem::path> bundled_program;
  int health_attempts = kHealthAttempts;
  std::chrono::milliseconds health_interval = kHealthInterval;
  std::chrono::milliseconds list_devices_limit = kListDevicesLimit;
  std::chrono::milliseconds probe_deadline_gpu = kProbeDeadlineGpu;
  std::chrono::milliseconds probe_deadline_cpu = kProbeDeadlineCpu;
  std::chrono::milliseconds chat_read_timeout = kChatReadTimeout;
  // Tests on a shared machine: the engine's spinning thread pool slows to seconds a token when
  // its threads outnumber the free processors. None: every logical processor, as usual.
  std::optional<std::uint32_t> threads;
  // Told every new server key, so reports can hide it.
  void (*register_key)(const std::string& key) = nullptr;
  // Empties the semantic index (its vectors belong to the embedding model); failures are the
  // callee's to swallow.
  void (*clear_vector_index)(core::App& app) = nullptr;
  // The engine catalogue resource (VELLUMLY_ENGINE_CATALOG, else resources/engine-catalog.json
  // in the resource folder); none when the resource folder is unknown.
  std::optional<std::filesystem::path> engine_catalog;
};

}  // namespace vellumly::llm
