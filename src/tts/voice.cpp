/*
 * Takes voice ids apart, finds the files a voice is spoken from and bounds the speed. A folder
 * name either stands for an eSpeak NG language or leads to a model folder, so callers ask
 * espeak_language first and resolve_voice_files after it. Nothing is remembered between calls:
 * each lookup asks the disk again, so a voice downloaded or deleted meanwhile is noticed.
 */
#include "tts/voice.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "common/user_error.hpp"
#include "core/app.hpp"
#include "tts/constants.hpp"
#include "tts/settings.hpp"

namespace vellumly::tts {

namespace fs = std::filesystem;

namespace {

// A signed 32-bit decimal: one optional sign, then one or more digits, nothing else.
std::optional<std::int32_t> parse_speaker(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // The limit is one past INT32_MAX so that "-2147483648" gets through; the range check after
    // the sign then refuses a positive 2147483648. Stopping inside the loop also keeps a long row
    // of digits from overflowing 64 bits.
    if (value > static_cast<std::int64_t>(INT32_MAX) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

bool is_regular(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Splits at the first "#": "kokoro#3" gives "kokoro" and 3. When the rest is not a number the
// whole id stays the folder name, so "a#b" gives "a#b" and 0, and so does "a#1#2" with its own
// name. A negative number is passed on as it is.
std::pair<std::string, std::int32_t> parse_voice_id(std::string_view voice_id) {
  const std::size_t hash = voice_id.find('#');
  if (hash != std::string_view::npos) {
    if (auto speaker = parse_speaker(voice_id.substr(hash + 1))) return {std::string(voice_id.substr(0, hash)), *speaker};
  }
  return {std::string(voice_id), 0};
}

bool is_plain_folder_name(std::string_view name) {
  // Joined to the voices folder, these names would mean that folder itself or its parent.
  if (name.empty() || name == "." || name == "..") return false;
  // The length 4 is needed: without it the literal would end at its NUL, and NUL would not be
  // searched for.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

TtsPaths resolve_tts_paths(const core::App& app) {
  const auto& settings = app.settings().get<TtsSettings>();
  if (!settings.resource_dir) {
    throw common::UserError("cannot resolve resource dir: the program's own folder could not be found");
  }
  const auto& data_dir = app.data_dir();
  if (!data_dir) throw common::UserError("cannot resolve app data dir: no home folder could be found");
  // The folders are only put together here, not looked for; a missing one shows when its files are
  // needed.
  TtsPaths paths;
  paths.resource_dir = *settings.resource_dir / kResourcesFolder;
  paths.app_data_dir = *data_dir;
  paths.espeak_data_dir = paths.resource_dir / kEspeakFolder;
  return paths;
}

VoiceFiles resolve_voice_files(const std::string& name, const TtsPaths& paths) {
  const std::string model_name = name + std::string(kModelSuffix);
  const fs::path shipped = paths.resource_dir / kVoicesFolder / name;
  // Refused before the disk is touched, with the same text as a model that is in neither folder.
  if (!is_plain_folder_name(name)) {
    throw common::UserError("voice '" + name + "': model not found at " + (shipped / model_name).string());
  }
  const fs::path downloaded = paths.app_data_dir / kVoicesFolder / name;
  // The model file alone decides the folder, and the other files come from the same one. A
  // downloaded model without its tokens therefore fails instead of being paired with the shipped
  // tokens.
  const fs::path folder = is_regular(downloaded / model_name) ? downloaded : shipped;
  VoiceFiles files;
  files.model = folder / model_name;
  files.tokens = folder / kTokensFile;
  struct stat st{};
  if (::stat(files.model.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw common::UserError("voice '" + name + "': model not found at " + files.model.string());
  }
  if (static_cast<std::uintmax_t>(st.st_size) < kMinModelBytes) {
    throw common::UserError("voice '" + name + "': model at " + files.model.string() + " looks truncated (" +
                            std::to_string(st.st_size) + " bytes); delete the voice and re-download");
  }
  if (!is_regular(files.tokens)) {
    throw common::UserError("voice '" + name + "': tokens.txt not found at " + files.tokens.string());
  }
  // A missing speaker file is no error at this point: `voices` stays empty and creating the engine
  // settles whether that will do.
  if (const fs::path speakers = folder / kSpeakerFile; is_regular(speakers)) files.voices = speakers;
  return files;
}

// None means "not the built-in voice", and engine_config then treats the name as a model folder. A
// malformed language thus ends in the model lookup, not in an error of its own.
std::optional<std::string> espeak_language(std::string_view folder_name) {
  if (!folder_name.starts_with(kEspeakVoiceId)) return std::nullopt;
  std::string_view rest = folder_name.substr(kEspeakVoiceId.size());
  if (rest.empty()) return std::string(kEspeakDefaultLanguage);
  if (rest.front() != kEspeakLanguageSeparator) return std::nullopt;
  rest.remove_prefix(1);
  // eSpeak NG's language names: letters, digits and "-" ("en-gb-x-rp"); nothing that reads as a path.
  if (rest.empty() || rest.size() > kEspeakLanguageMaxChars) return std::nullopt;
  const bool plain = std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!plain || rest.front() == '-') return std::nullopt;
  return std::string(rest);
}

bool espeak_data_usable(const TtsPaths& paths) {
  // The phoneme table stands for the whole data folder; the other files are not looked at.
  return is_regular(paths.espeak_data_dir / kEspeakPhonemeTable);
}

bool fallback_voice_installed(const TtsPaths& paths) {
  try {
    // Uses the same lookup as speaking does, so a truncated model or missing tokens also count as
    // not installed.
    resolve_voice_files(parse_voice_id(kFallbackVoiceId).first, paths);
    return true;
  } catch (const common::UserError&) {
    return false;
  }
}

// The prefix is case-sensitive and every other name counts as "kitten", so eSpeak NG names have to
// be sorted out before this call.
std::string engine_family(std::string_view folder_name) {
  return folder_name.starts_with("kokoro") ? "kokoro" : "kitten";
}

float effective_speed(float speed) {
  // NaN has to be caught here, because clamp would hand it back. Infinity and zero also become
  // normal speed instead of the nearest bound.
  if (!std::isfinite(speed) || speed == 0.0f) return 1.0f;
  return std::clamp(speed, kMinSpeed, kMaxSpeed);
}

}  // namespace vellumly::tts
