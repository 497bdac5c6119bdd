/*
 * Turns the catalogue text below into tier records through the JSON `Record` mapping, then joins
 * them with what is on disk to report which models are installed. The download and delete commands
 * find their tier and target path through the same functions, so all of them agree on where a
 * model lives. No state is kept between calls.
 */
#include "stt/catalog.hpp"

#include <system_error>

#include "stt/common.hpp"

namespace vellumly::json {
template <>
struct Record<stt::SttTier> {
  static constexpr std::string_view name = "SttTier";
  static constexpr auto fields = std::make_tuple(
      field("id", &stt::SttTier::id), field("label", &stt::SttTier::label),
      field("language", &stt::SttTier::language), field("size", &stt::SttTier::size),
      field("mode", &stt::SttTier::mode, kOptional), field("filename", &stt::SttTier::filename),
      field("hf_repo", &stt::SttTier::hf_repo), field("approx_size_bytes", &stt::SttTier::approx_size_bytes),
      field("min_ram_gb", &stt::SttTier::min_ram_gb, kOptional),
      field("recommended_ram_gb", &stt::SttTier::recommended_ram_gb, kOptional));
};
}  // namespace vellumly::json

namespace vellumly::stt {

namespace fs = std::filesystem;

std::string_view stt_catalog_text() {
  return R"([
  {"id": "multilingual", "label": "Multilingual", "language": "multi", "size": "0.6b", "mode": "offline", "filename": "stt/tdt-0.6b-v3-q8_0.gguf", "hf_repo": "tolemlabs/parakeet-tdt-0.6b-v3-gguf", "approx_size_bytes": 940663680, "min_ram_gb": 2.0, "recommended_ram_gb": 4.0}
]
)";
}

std::vector<SttTier> parse_stt_catalog(std::string_view text) { return json::from_text<std::vector<SttTier>>(text); }

std::vector<SttTier> load_stt_catalog() { return parse_stt_catalog(stt_catalog_text()); }

// The id must match exactly. The result is a copy, so it outlives the freshly parsed list it came
// from; an unknown id gives nullopt, which callers must test.
std::optional<SttTier> find_stt_tier(std::string_view id) {
  for (auto& tier : load_stt_catalog()) {
    if (tier.id == id) return tier;
  }
  return std::nullopt;
}

fs::path stt_tier_model_path(const fs::path& data_dir, std::string_view filename) {
  const fs::path name(filename);
  const fs::path last = name.filename();
  // The catalogue's "stt/tdt-0.6b-v3-q8_0.gguf" is cut to "tdt-0.6b-v3-q8_0.gguf", so the model
  // lands in "stt/" and not in "stt/stt/".
  const bool normal = !last.empty() && last != "." && last != "..";
  return data_dir / "stt" / (normal ? last : name);
}

core::Json stt_model_status_rows(const fs::path& data_dir) {
  core::Json rows = core::Json::array();
  for (const auto& tier : load_stt_catalog()) {
    // Multiplying by 2^-30 gives binary gigabytes: 940663680 bytes come out as about 0.876.
    const float size_gb = static_cast<float>(tier.approx_size_bytes) * 0x1p-30f;
    rows.push_back({{"tier_id", tier.id},
                    {"label", tier.label},
                    {"language", tier.language},
                    {"size", tier.size},
                    {"installed", path_exists(stt_tier_model_path(data_dir, tier.filename))},
                    {"approx_size_gb", json::float_json(size_gb)},
                    {"min_ram_gb", json::float_json(tier.min_ram_gb)},
                    {"recommended_ram_gb", json::float_json(tier.recommended_ram_gb)},
                    {"mode", tier.mode}});
  }
  return rows;
}

core::Reply stt_model_status(core::Call& call) { return stt_model_status_rows(require_data_dir(call.app())); }

}  // namespace vellumly::stt
