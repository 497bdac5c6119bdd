// The fixed names, limits and times of document import. Limits that tests shorten are settings
// (settings.hpp) with these values as their defaults.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vellumly::convert {

// The converter program and the PDF tools, relative to the resource folder.
inline constexpr std::string_view kConverterResource = "binaries/vellum-convert/vellum-convert";
inline constexpr std::string_view kPopplerResource = "binaries/poppler";
inline constexpr std::string_view kPopplerProbe = "bin/pdftohtml";
inline constexpr const char* kPopplerEnv = "VELLUM_POPPLER_DIR";

// Folders and files of one conversion.
inline constexpr std::string_view kWorkFolderPrefix = "vellum-convert-";
inline constexpr std::size_t kWorkFolderRandomChars = 6;
inline constexpr int kWorkFolderNameAttempts = 64;
inline constexpr std::string_view kOutputFile = "out.md";
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr const char* kStagingFolder = "vellum-import-staging";
inline constexpr std::string_view kNoteTempPrefix = ".vellum-import-";

// The converter's time limit, and what is kept of its output.
inline constexpr std::chrono::milliseconds kConvertTimeLimit{180'000};
inline constexpr std::size_t kOutputCap = 1'048'576;
inline constexpr std::size_t kReadBuffer = 8'192;

// Inputs above this size are refused before the converter starts.
inline constexpr std::uint64_t kMaxInputBytes = 314'572'800;
inline constexpr std::uint64_t kMaxInputMegabytes = kMaxInputBytes / 1'048'576;

// Image names the converter may give.
inline constexpr std::size_t kMaxImageNameBytes = 64;

// The image folder beside a note: its stem followed by this.
inline constexpr std::string_view kAssetsSuffix = ".assets";
// How many "-N" names are tried for an image whose name is taken in the image folder.
inline constexpr int kImageNameAttempts = 10'000;

}  // namespace vellumly::convert
