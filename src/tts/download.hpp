// Downloading a catalogue voice and unpacking its three files into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/command.hpp"

namespace vellumly::tts {

struct VoiceDownload {
  std::string url;
  std::string folder_name;
  std::filesystem::path target;  // voices/<folder name> in the data folder
  std::uint64_t catalog_size = 0;
  std::string ca_file;
  std::chrono::milliseconds idle_limit{0};
  std::function<void(int percent)> progress;
};

// Streams the archive to a temporary file and unpacks it into place. Throws common::UserError.
void download_voice_archive(const VoiceDownload& request);

// Unpacks the model, "tokens.txt" and "voices.bin" of the bzip2 tar archive open at `fd` into
// a staging folder beside `target`, checks them and only then puts the folder in place.
void unpack_voice_archive(int fd, const std::string& folder_name, const std::filesystem::path& target);

core::Reply download_voice(core::Call& call);

}  // namespace vellumly::tts
