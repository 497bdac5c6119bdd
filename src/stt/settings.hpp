// Dictation's part of the settings.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "stt/constants.hpp"

namespace vellumly::stt {

struct SttSettings {
  // The program's resource folder (the engine library may ship in binaries/parakeet, the
  // recogniser's libraries in lib); none when it cannot be found.
  std::optional<std::filesystem::path> resource_dir;
  // VELLUMLY_CAPTURE_WAV: a WAV file recorded in place of the microphone.
  std::optional<std::filesystem::path> capture_wav;
  // VELLUMLY_CAPTURE_SPEED: how many times faster than real time the WAV file is delivered
  // (0: all at once).
  double capture_speed = 1.0;
  // VELLUMLY_STT_ENGINE_URL: the host the engine bundle is downloaded from (https, or http to a
  // loopback stand-in). The model host, its authority and the transfer waits are the shared
  // download settings.
  std::string engine_host;
  // The bundle's SHA-256: the build's value, or VELLUMLY_STT_ENGINE_SHA256.
  std::string engine_sha256;
  std::chrono::milliseconds pass_interval = kPassInterval;
  std::chrono::milliseconds stop_poll = kStopPoll;
};

}  // namespace vellumly::stt
