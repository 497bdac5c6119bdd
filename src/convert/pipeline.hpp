// One conversion: the converter run in a private work folder under a time limit, its status
// line and Markdown read, and its images staged under a fresh import id.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "convert/constants.hpp"
#include "convert/errors.hpp"
#include "convert/state.hpp"

namespace vellumly::convert {

struct ConvertResult {
  std::string markdown;
  std::uint64_t chars = 0;
  std::vector<std::string> warnings;
  std::uint64_t image_count = 0;
  std::optional<std::string> import_id;

  core::Json to_json() const;
};

struct PipelineInputs {
  std::optional<std::filesystem::path> data_dir;      // the local data folder, if known
  std::optional<std::filesystem::path> resource_dir;  // where the PDF tools may be shipped
  std::chrono::milliseconds time_limit = kConvertTimeLimit;
  std::string input_path;
  std::filesystem::path converter;
};

using ConvertOutcome = std::variant<ConvertResult, ConvertError>;

ConvertOutcome run_converter(ConvertState& state, const PipelineInputs& inputs);

// The folder that holds work and staging folders: the local data folder, else a private folder
// of this user's in the system's temporary folder (empty when that cannot be had safely).
std::filesystem::path base_folder(const std::optional<std::filesystem::path>& data_dir);

// True when `path` lies inside `folder` (both canonical): its leading components are all of
// the folder's.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace vellumly::convert
