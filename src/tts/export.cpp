/*
 * Turns text chunks into one audio file: worker threads synthesise the chunks in parallel, the
 * results are joined in order with silence between them, encoded as MP3 or WAV, and written
 * atomically. Each result goes into the slot of its chunk, so the order in which workers finish
 * does not affect the audio. The cancel command only sets a shared flag, which workers read before
 * taking a chunk. A cancelled export yields no path, a failure throws, and a failed MP3 encoding
 * falls back to a WAV file.
 */
#include "tts/export.hpp"

#include <lame/lame.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "common/atomic_file.hpp"
#include "common/os_error.hpp"
#include "common/user_error.hpp"
#include "core/app.hpp"
#include "tts/constants.hpp"
#include "tts/settings.hpp"
#include "tts/synthesize.hpp"
#include "tts/wav.hpp"

namespace vellumly::tts {

namespace {

std::string lame_setting_text(int code) {
  switch (code) {
    case -1: return "error";
    case -10: return "alloc failure";
    case -11: return "bad bitrate";
    case -12: return "bad sample frequency";
    case -13: return "internal error";
    default: return "error code=" + std::to_string(code);
  }
}

// Kept apart from the settings table because the same numbers mean other things here: -1 is a full
// output buffer, not a general error.
std::string lame_encode_text(int code) {
  switch (code) {
    case -1: return "output buffer is insufficient for encoder output";
    case -2: return "alloc failure";
    case -3: return "attempt to use uninitialized encoder";
    case -4: return "psycho acoustic problems";
    default: return "error code=" + std::to_string(code);
  }
}

struct LameCloser {
  void operator()(lame_global_flags* g) const { lame_close(g); }
};

// The root locale keeps the result independent of the system's language; Turkish rules, for one,
// lower "I" to a dotless letter. Lowering can change the byte length, so the result serves for
// comparison only.
std::string lower_full(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// A worker that ended by an exception of ours rather than a chunk's result.
class ExportPanic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

// Failures come back as text instead of being thrown, which lets the export fall back to WAV.
std::variant<Mp3Bytes, std::string> encode_mp3(std::span<const float> samples, std::int32_t sample_rate) {
  std::unique_ptr<lame_global_flags, LameCloser> lame(lame_init());
  if (!lame) return std::string("could not create mp3 encoder");
  const int rate = std::min<std::int64_t>(sample_rate, 2'147'483'647);
  // The settings have to be made before lame_init_params, which puts them into effect. A negative
  // result from any of these calls is an error.
  if (int r = lame_set_num_channels(lame.get(), 1); r < 0) return "mp3 channels: " + lame_setting_text(r);
  if (int r = lame_set_in_samplerate(lame.get(), rate); r < 0) return "mp3 sample rate: " + lame_setting_text(r);
  if (int r = lame_set_brate(lame.get(), kMp3BitrateKbps); r < 0) return "mp3 bitrate: " + lame_setting_text(r);
  if (int r = lame_set_quality(lame.get(), kMp3Quality); r < 0) return "mp3 quality: " + lame_setting_text(r);
  if (int r = lame_init_params(lame.get()); r < 0) return "mp3 build: " + lame_setting_text(r);

  std::vector<short> pcm(samples.size());
  std::transform(samples.begin(), samples.end(), pcm.begin(), to_pcm16);
  const std::size_t n = samples.size();
  // A quarter more than the sample count, rounded up, plus fixed slack: 1001 samples give 1001 +
  // 251 bytes and the slack. The string is cut to the true size after the flush.
  std::string out(n + (n + 3) / 4 + kMp3BufferSlack, '\0');
  auto* buffer = reinterpret_cast<unsigned char*>(out.data());
  // LAME counts samples and buffer sizes in int: the buffer is sized for the whole input.
  const int encoded = lame_encode_buffer(lame.get(), pcm.data(), nullptr, static_cast<int>(n), buffer,
                                         static_cast<int>(std::min<std::size_t>(out.size(), INT32_MAX)));
  if (encoded < 0) return "mp3 encode: " + lame_encode_text(encoded);
  // The encoder still holds samples back, and the flush writes them right behind the bytes already
  // encoded, within the room that is left.
  const int flushed = lame_encode_flush(lame.get(), buffer + encoded,
                                        static_cast<int>(std::min<std::size_t>(out.size() - encoded, INT32_MAX)));
  if (flushed < 0) return "mp3 flush: " + lame_encode_text(flushed);
  out.resize(static_cast<std::size_t>(encoded) + static_cast<std::size_t>(flushed));
  // LAME's first frame is a blank kept for its tag, which tells players the encoder's delay and
  // padding. Filled in, they drop both and the file plays exactly as long as the audio; left
  // blank, it plays about 90 ms longer, shifted by the delay.
  std::array<unsigned char, kMp3TagFrameMax> tag{};
  // Asked for after the flush, when the totals the tag reports are final. The result is 0 when
  // there is no tag and the needed size when the array is too small, so the copy happens only if
  // the tag fits both buffers.
  const std::size_t tag_bytes = lame_get_lametag_frame(lame.get(), tag.data(), tag.size());
  if (tag_bytes > 0 && tag_bytes <= tag.size() && tag_bytes <= out.size()) std::memcpy(out.data(), tag.data(), tag_bytes);
  return Mp3Bytes{std::move(out)};
}

bool is_mp3_path(const std::string& path) { return lower_full(path).ends_with(".mp3"); }

std::string wav_fallback_path(const std::string& path) {
  // The test ignores case and the rest of the path is kept as typed: "Song.MP3" becomes
  // "Song.wav", while "song.ogg" becomes "song.ogg.wav".
  if (is_mp3_path(path)) return path.substr(0, path.size() - 4) + ".wav";
  return path + ".wav";
}

unsigned export_worker_count(std::size_t chunks, unsigned processors) {
  // The processor count may be 0 when the system does not know it, and one worker still remains.
  // More workers than chunks would be idle: 3 chunks with a pool of 8 give 3.
  const unsigned pool = std::max(1u, processors / kProcessorsPerWorker);
  return static_cast<unsigned>(std::min<std::size_t>(chunks, pool));
}

std::variant<GeneratedAudio, std::string> join_chunks(std::vector<ChunkAudio> chunks) {
  GeneratedAudio joined;
  std::size_t gap = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // The earliest failed chunk in text order decides the message, whichever failed first in time.
    if (auto* error = std::get_if<std::string>(&chunks[i].result)) return std::move(*error);
    auto& audio = std::get<GeneratedAudio>(chunks[i].result);
    // A synthesiser may deliver finished WAV bytes, as eSpeak does, so the samples are made
    // available before they are read.
    audio.make_float();
    if (i == 0) {
      joined.sample_rate = audio.sample_rate;
      // The first chunk's sample rate sets the length of the silence. The product is taken in 64
      // bits, so it cannot overflow.
      gap = static_cast<std::size_t>(static_cast<std::int64_t>(audio.sample_rate) * kChunkGapMs / 1000);
      joined.samples = std::move(audio.samples);
      continue;
    }
    // Silence goes before every chunk but the first, so three chunks get two gaps and the file
    // neither starts nor ends with one.
    joined.samples.insert(joined.samples.end(), gap, 0.0f);
    joined.samples.insert(joined.samples.end(), audio.samples.begin(), audio.samples.end());
  }
  return joined;
}

std::optional<std::string> run_audio_export(const ExportContext& ctx, const std::vector<std::string>& chunks,
                                            const std::string& voice_id, float speed, const std::string& path) {
  const std::size_t total = chunks.size();
  std::vector<ChunkAudio> slots(total);
  std::vector<std::mutex> slot_locks(total);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::mutex panic_lock;
  std::optional<std::string> panic;

  auto worker = [&] {
    try {
      // Cancelling takes effect between chunks; a synthesis already running is completed first.
      while (!ctx.cancel.load()) {
        // The atomic step gives each index to exactly one worker, and an index past the end tells
        // the worker to stop.
        const std::size_t i = next.fetch_add(1);
        if (i >= total) return;
        ChunkAudio result;
        try {
          result.result = synthesize_with_voice(ctx.state, chunks[i], voice_id, speed, ctx.paths, ctx.lib_dir);
        } catch (const common::UserError& e) {
          // A user error belongs to its chunk and is stored as that chunk's result, so the other
          // chunks carry on. Any other exception reaches the outer handler and stops the export.
          result.result = std::string(e.what());
        }
        {
          std::lock_guard lock(slot_locks[i]);
          slots[i] = std::move(result);
        }
        // fetch_add returns the count before this chunk, so the first of 5 to finish reports 1 of
        // 5. The callback runs on worker threads and may be entered by several at once.
        const std::size_t done = finished.fetch_add(1) + 1;
        if (ctx.progress) ctx.progress(done, total);
      }
    } catch (const std::exception& e) {
      std::lock_guard lock(panic_lock);
      if (!panic) panic = e.what();
      // The other workers take no further chunk: the export has failed.
      next.store(total);
    }
  };

  const unsigned count = export_worker_count(total, ctx.processors);
  {
    // Leaving this block joins the threads, so the code after it reads the slots and the panic
    // text without locks.
    std::vector<std::jthread> workers;
    workers.reserve(count);
    try {
      for (unsigned w = 0; w < count; ++w) workers.emplace_back(worker);
    } catch (const std::system_error& e) {
      std::lock_guard lock(panic_lock);
      if (!panic) panic = e.what();
      // If a thread cannot be started, those already running take no further chunk and the block
      // can end.
      next.store(total);
    }
  }
  // Tested before the count: a worker that ended by an exception also leaves chunks unfinished,
  // which would otherwise pass for a cancelled export.
  if (panic) throw ExportPanic(*panic);
  // A cancel that arrives once the last chunk is being worked on comes too late, and the file is
  // still written.
  if (finished.load() < total) return std::nullopt;

  auto joined = join_chunks(std::move(slots));
  if (auto* error = std::get_if<std::string>(&joined)) throw common::UserError(*error);
  const auto& audio = std::get<GeneratedAudio>(joined);
  // Tested before the format is chosen, because an MP3 export may still end up as WAV.
  if (!wav_fits(audio.samples.size())) throw common::UserError("audio is too long for a WAV file");

  std::string target = path;
  std::string bytes;
  if (is_mp3_path(path)) {
    auto mp3 = encode_mp3(audio.samples, audio.sample_rate);
    if (auto* encoded = std::get_if<Mp3Bytes>(&mp3)) {
      bytes = std::move(encoded->bytes);
    } else {
      // The encoder's message is dropped; the returned path shows the caller that a WAV file was
      // written instead.
      target = wav_fallback_path(path);
      bytes = encode_wav(audio.samples, audio.sample_rate);
    }
  } else {
    bytes = encode_wav(audio.samples, audio.sample_rate);
  }
  // Through a temporary file beside the target: a failed write never leaves half a file or
  // spoils the one that was there.
  try {
    common::write_file_atomic(target, bytes);
  } catch (const common::AtomicWriteError& e) {
    throw common::UserError(std::string("could not write audio file: ") + e.what());
  }
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) throw common::UserError("audio file was not written: " + common::last_os_error());
  if (st.st_size == 0) throw common::UserError("audio file was written empty");
  return target;
}

core::Reply export_audio(core::Call& call) {
  const auto chunks = call.arg<std::vector<std::string>>("chunks");
  const auto voice_id = call.arg<std::string>("voiceId");
  const auto speed = call.arg<float>("speed");
  const auto path = call.arg<std::string>("path");
  // The system would cut the name at the NUL and write another file.
  if (path.find('\0') != std::string::npos) throw common::UserError("could not write audio file: " + common::os_error_text(EINVAL));
  auto& cancel = call.state<AudioExportCancel>("cancel");
  // Clears a cancel left over from an earlier export, before any worker can read it.
  cancel.cancelled.store(false);
  try {
    const TtsPaths paths = resolve_tts_paths(call.app());
    const auto& settings = call.app().settings().get<TtsSettings>();
    const unsigned processors = settings.processors ? *settings.processors : std::thread::hardware_concurrency();
    core::App& app = call.app();
    // The context refers to the shared flag itself, so a cancel command reaches workers that are
    // already running.
    ExportContext ctx{call.state<TtsState>("state"), paths, sherpa_lib_dir(paths), cancel.cancelled, processors,
                      [&app](std::size_t done, std::size_t total) {
                        app.emit("audio-export-progress", core::Json{{"done", done}, {"total", total}});
                      }};
    auto written = run_audio_export(ctx, chunks, voice_id, speed, path);
    // Null tells the caller that the export was cancelled, as opposed to failed.
    if (!written) return core::Json(nullptr);
    return core::Json(*written);
  } catch (const common::UserError&) {
    throw;
  } catch (const std::exception& e) {
    throw common::UserError(std::string("audio export thread panicked: ") + e.what());
  }
}

core::Reply cancel_audio_export(core::Call& call) {
  // Only raises the flag and returns without waiting for the workers; the export command gives its
  // own reply once they have stopped.
  call.state<AudioExportCancel>("cancel").cancelled.store(true);
  return core::Json(nullptr);
}

}  // namespace vellumly::tts
