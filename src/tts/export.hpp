// Exporting a long text, in chunks, to one WAV or MP3 file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/command.hpp"
#include "tts/state.hpp"
#include "tts/voice.hpp"

namespace vellumly::tts {

struct Mp3Bytes {
  std::string bytes;
};
// The MP3 file of the samples; on failure the error text ("mp3 sample rate: bad sample frequency").
std::variant<Mp3Bytes, std::string> encode_mp3(std::span<const float> samples, std::int32_t sample_rate);

// Where the WAV file goes when MP3 encoding fails: "Talk.MP3" → "Talk.wav", "x.ogg" → "x.ogg.wav".
std::string wav_fallback_path(const std::string& path);

// Whether the path names an MP3 file (".mp3" in any letter case).
bool is_mp3_path(const std::string& path);

// Workers for `chunks` chunks on `processors` logical processors (0: unknown).
unsigned export_worker_count(std::size_t chunks, unsigned processors);

// The chunk results joined in order with a gap of silence between them; or the error of the
// first failed chunk in chunk order.
struct ChunkAudio {
  std::variant<GeneratedAudio, std::string> result;
};
std::variant<GeneratedAudio, std::string> join_chunks(std::vector<ChunkAudio> chunks);

// What one export needs besides its request.
struct ExportContext {
  TtsState& state;
  TtsPaths paths;
  std::filesystem::path lib_dir;
  const std::atomic<bool>& cancel;
  unsigned processors = 0;
  std::function<void(std::size_t done, std::size_t total)> progress;
};

// The path written; none when cancelled. Throws common::UserError with the user's text, and
// ExportPanic (a std::runtime_error) when a worker ended abnormally.
std::optional<std::string> run_audio_export(const ExportContext& ctx, const std::vector<std::string>& chunks,
                                            const std::string& voice_id, float speed, const std::string& path);

core::Reply export_audio(core::Call& call);
core::Reply cancel_audio_export(core::Call& call);

}  // namespace vellumly::tts
