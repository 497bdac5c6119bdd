// Voice ids, the folders of read aloud and where a voice's files are found.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tts/synthesizer.hpp"

namespace vellumly::core {
class App;
}

namespace vellumly::tts {

// The folder name and speaker number of a voice id ("name#3"). The part after the first "#"
// is a speaker only when it reads as a signed 32-bit number; otherwise the whole id is the name.
std::pair<std::string, std::int32_t> parse_voice_id(std::string_view voice_id);

// A name that can only mean a folder directly inside a voices folder.
bool is_plain_folder_name(std::string_view name);

struct TtsPaths {
  std::filesystem::path resource_dir;     // the program's resource folder, then "resources"
  std::filesystem::path app_data_dir;     // the application data folder
  std::filesystem::path espeak_data_dir;  // resource_dir, then "espeak-ng-data"
};

// Throws common::UserError "cannot resolve resource dir: {}" / "cannot resolve app data dir: {}".
TtsPaths resolve_tts_paths(const core::App& app);

// The files of voice folder `name`, a downloaded one before the one shipped with the program.
// Throws common::UserError with the text the user sees when the files are missing or too small.
VoiceFiles resolve_voice_files(const std::string& name, const TtsPaths& paths);

// The eSpeak NG language a built-in voice's folder name asks for ("espeak-ng" English,
// "espeak-ng:de" German); none for every other name.
std::optional<std::string> espeak_language(std::string_view folder_name);

// Whether the resources hold espeak-ng data the built-in voice can speak with.
bool espeak_data_usable(const TtsPaths& paths);

// Whether the fallback voice's files pass the check of `resolve_voice_files`.
bool fallback_voice_installed(const TtsPaths& paths);

// "kokoro" for folders named so, else "kitten".
std::string engine_family(std::string_view folder_name);

// The speed handed to the engine: 1 for NaN, infinities and zero, else limited to 0.5..2.
float effective_speed(float speed);

}  // namespace vellumly::tts
