// The built-in model catalogue, model status and paths, and the model file commands (download
// with retries, cancel, delete, clear the cache).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/command.hpp"

namespace vellumly::llm {

// The one repository of ours on the model host that holds the three catalogue files.
inline constexpr const char* kModelRepo = "tolemlabs/vellumly-models";
inline constexpr int kDownloadAttempts = 4;

struct ModelTier {
  std::string id;
  std::string label;
  std::string filename;
  std::string hf_repo;
  std::uint64_t approx_size_bytes = 0;
  float min_ram_gb = 0;
  float recommended_ram_gb = 0;
  std::string kind = "chat";
};

// Parses the built-in catalogue text; throws "bad model-catalog.json: ..." or
// "model-catalog.json has no tiers".
std::vector<ModelTier> load_model_catalog();
std::vector<ModelTier> parse_model_catalog(std::string_view text);

// The data folder, or the user's text when there is none.
const std::filesystem::path& require_data_dir(const core::App& app);
std::filesystem::path model_file_path(const core::App& app, const std::string& filename);
// A file of at least nine tenths of the approximate size counts as downloaded.
std::uint64_t downloaded_threshold(std::uint64_t approx_size_bytes);

core::Reply model_status(core::Call& call);
core::Reply model_path_for_tier(core::Call& call);
core::Reply download_model(core::Call& call);
core::Reply cancel_download(core::Call& call);
core::Reply delete_model(core::Call& call);
core::Reply clear_model_cache(core::Call& call);

// The model-download-progress payload.
core::Json progress_payload(const std::string& id, std::uint64_t done, std::uint64_t total, double percent);

}  // namespace vellumly::llm
