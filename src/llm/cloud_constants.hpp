// The cloud providers' addresses, time limits and sizes. Tests shrink the time limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vellumly::llm {

// Where the cloud services live; each may be set at start (tests point them at a stand-in).
struct CloudSettings {
  std::string openai_url = "https://api.openai.com/v1";
  std::string anthropic_url = "https://api.anthropic.com/v1";
  std::string gemini_url = "https://generativelanguage.googleapis.com/v1beta/openai";
  std::string openrouter_url = "https://openrouter.ai/api/v1";
  std::string search_url = "https://api.search.brave.com";
  // An extra trusted certificate authority (PEM), for HTTPS stand-ins.
  std::string ca_file;
};

struct CloudLimits {
  std::chrono::milliseconds connect{15'000};
  // The longest wait for the next byte of an answer.
  std::chrono::milliseconds idle{120'000};
};
// Process-wide, so tests can shrink them.
CloudLimits& cloud_limits();

inline constexpr std::uint32_t kCloudDefaultMaxTokens = 4096;
inline constexpr std::uint32_t kImageMaxTokens = 512;
inline constexpr const char* kAnthropicVersion = "2023-06-01";
// An error answer is read whole; past this it is not an answer worth reading.
inline constexpr std::size_t kMaxErrorBody = 1u << 20;
// A model list, a search result, an image description.
inline constexpr std::size_t kMaxAnswerBody = 32u << 20;

inline constexpr const char* kNoDataFolder = "the application data folder could not be found";

}  // namespace vellumly::llm
