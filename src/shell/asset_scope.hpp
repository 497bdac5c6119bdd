// Which local files the page may load through the asset route: regular files below the user's
// home folder, never inside a folder or file whose name begins with "." (settings, keys, caches)
// and never inside the program's own data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vellumly::shell {

enum class AssetVerdict { Allowed, Refused, Missing };

struct AssetResolution {
  AssetVerdict verdict = AssetVerdict::Refused;
  std::filesystem::path path;  // the canonical path when allowed
};

AssetResolution resolve_asset(std::string_view requested, const std::optional<std::filesystem::path>& home,
                              const std::optional<std::filesystem::path>& data_dir);

}  // namespace vellumly::shell
