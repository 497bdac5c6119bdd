// What the converter program and the application agree on: its status line, its image manifest
// and the names its images may have.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumly::convert {

struct StatusMeta {
  std::uint64_t chars = 0;
  std::vector<std::string> warnings;
  std::uint64_t images = 0;
};

struct ProtocolStatus {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> detail;
  std::optional<StatusMeta> meta;
};

struct ManifestEntry {
  std::string name;
  std::string path;
};

struct ImageManifest {
  std::string nonce;
  std::vector<ManifestEntry> images;
};

// The name when it may be the file name of a staged image: 1 to 64 bytes of ASCII letters,
// digits, "-", "." and "_", starting with a letter or digit, and not a reserved device name
// before its first ".".
std::optional<std::string> validate_image_name(std::string_view name);

// The status line of the converter's standard output: the last line that, trimmed, is not empty
// and begins with "{". Earlier lines are never considered.
std::optional<std::string> find_status_line(std::string_view output);

// Nothing when the text is not exactly one valid object of its kind (unknown keys are ignored; a
// repeated key, a missing required key or a value of another type makes it invalid).
std::optional<ProtocolStatus> parse_status(std::string_view line);
std::optional<ImageManifest> parse_manifest(std::string_view text);

}  // namespace vellumly::convert
