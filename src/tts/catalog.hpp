// The voice catalogue, the installed voices and deleting a downloaded voice.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "core/command.hpp"
#include "tts/voice.hpp"

namespace vellumly::tts {

struct CatalogVoice {
  std::string id;
  std::string name;
  std::string language;
  std::string accent;
  std::string gender;
  std::string quality;
  std::uint64_t size_bytes = 0;
  std::string url;
};

struct InstalledVoice {
  std::string id;
  std::string name;
  std::string language;
  std::string accent;
  std::string gender;
  std::string quality;
  bool is_fallback = false;
};

// The catalogue file of the resource folder `paths` names, in file order. Throws
// common::UserError "cannot read voice-catalog.json at {}: {}" / "failed to parse voice catalog: {}".
std::vector<CatalogVoice> load_voice_catalog(const TtsPaths& paths);

core::Json catalog_voice_json(const CatalogVoice& voice);

// The usable voices: the fallback voice's rows, then those of downloaded folders in byte order
// of their names.
std::vector<InstalledVoice> scan_installed_voices(const TtsPaths& paths);

core::Reply voice_catalog_cmd(core::Call& call);
core::Reply list_installed_voices(core::Call& call);
core::Reply delete_voice(core::Call& call);

}  // namespace vellumly::tts

namespace vellumly::json {
template <>
struct Record<tts::CatalogVoice> {
  static constexpr std::string_view name = "CatalogVoice";
  static constexpr auto fields = std::make_tuple(
      json::field("id", &tts::CatalogVoice::id), json::field("name", &tts::CatalogVoice::name),
      json::field("language", &tts::CatalogVoice::language), json::field("accent", &tts::CatalogVoice::accent),
      json::field("gender", &tts::CatalogVoice::gender), json::field("quality", &tts::CatalogVoice::quality),
      json::field("size_bytes", &tts::CatalogVoice::size_bytes), json::field("url", &tts::CatalogVoice::url));
};
}  // namespace vellumly::json
