// The dictation tiers: a fixed list compiled into the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"

namespace vellumly::stt {

struct SttTier {
  std::string id;
  std::string label;
  std::string language;
  std::string size;
  std::string mode = "offline";
  std::string filename;
  std::string hf_repo;
  std::uint64_t approx_size_bytes = 0;
  float min_ram_gb = 0;
  float recommended_ram_gb = 0;
};

inline constexpr std::string_view kDefaultTierId = "multilingual";

// The catalogue text as compiled in.
std::string_view stt_catalog_text();
// Parses a catalogue text (the compiled-in one, or a test's).
std::vector<SttTier> parse_stt_catalog(std::string_view text);
// The compiled-in catalogue, parsed anew at each call.
std::vector<SttTier> load_stt_catalog();
std::optional<SttTier> find_stt_tier(std::string_view id);
// The data folder's "stt" folder and the last component of `filename` (the whole text when it
// has no last normal component).
std::filesystem::path stt_tier_model_path(const std::filesystem::path& data_dir, std::string_view filename);

// The command's rows for a data folder.
core::Json stt_model_status_rows(const std::filesystem::path& data_dir);

core::Reply stt_model_status(core::Call& call);

}  // namespace vellumly::stt
