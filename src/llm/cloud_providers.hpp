// The five cloud chat providers: built-in presets overlaid by the user's settings file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "llm/cloud_constants.hpp"

namespace vellumly::llm {

enum class ProviderKind { OpenAiCompat, Anthropic };
std::string_view provider_kind_text(ProviderKind kind);

struct CloudProvider {
  std::string id;
  ProviderKind kind = ProviderKind::OpenAiCompat;
  std::string label;
  std::string base_url;
  std::string model;
  bool enabled = false;
  bool supports_thinking = false;
  bool operator==(const CloudProvider&) const = default;
};

inline constexpr std::string_view kProvidersFile = "cloud-providers.json";
inline constexpr std::string_view kProvidersCorrupt = "cloud-providers.json.corrupt";

CloudProvider cloud_provider_preset(std::string id, ProviderKind kind, std::string label, std::string base_url);
std::vector<CloudProvider> cloud_provider_presets(const CloudSettings& settings);

// Parses the settings file's bytes; none when the file is unparsable.
std::optional<std::vector<CloudProvider>> parse_providers_file(std::string_view bytes);
// The settings file as written: two-space indentation, no final newline.
std::string providers_file_text(const std::vector<CloudProvider>& providers);
// Never fails: an unreadable file gives the presets, an unparsable one is set aside.
std::vector<CloudProvider> load_cloud_providers(const std::filesystem::path& folder, const CloudSettings& settings);

inline constexpr const char* kBadScheme = "Base URL must start with http:// or https://";
inline constexpr const char* kAddressNotAllowed = "That address is not allowed.";
// The text unchanged, or the sentence that refuses it.
struct BaseUrlCheck {
  bool ok = false;
  std::string text;
};
BaseUrlCheck check_base_url(std::string_view text);

core::Reply cloud_list(core::Call& call);
core::Reply cloud_configure(core::Call& call);

}  // namespace vellumly::llm
