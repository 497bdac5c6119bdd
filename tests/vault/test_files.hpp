// Whole-file reads and writes for the sync tests' fixtures.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace vellumly::vault::testing {

// Fixture files are read and written whole in binary mode, so tests compare exact bytes; a file
// that cannot be opened reads as an empty string, just like an empty file.
inline std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Parent folders are created first because an ofstream does not make them, and old content is
// truncated.
inline void put(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vellumly::vault::testing
