// A WAV file standing in for the microphone: its format is the "device" format, and its frames
// are delivered in blocks of 10 ms on a thread of their own, paced in real time (or faster).
#include <atomic>
#include <cstring>
#include <thread>

#include "common/file_io.hpp"
#include "common/user_error.hpp"
#include "platform/audio_capture.hpp"

namespace vellumly::platform::audio {

namespace {

constexpr std::uint16_t kWavPcm = 1;
constexpr std::uint16_t kWavFloat = 3;
constexpr std::uint16_t kWavExtensible = 0xFFFE;
// Blocks per second of audio, as a sound card would deliver them.
constexpr std::uint32_t kBlocksPerSecond = 100;

// The top byte is widened before the shift: as an int, 0x80 << 24 would not fit.
std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

struct WavData {
  StreamConfig config;
  std::uint16_t bytes_per_value = 0;
  std::string data;
};

// Parses a RIFF/WAVE file; the failure text describes what is wrong with it.
std::variant<WavData, std::string> parse_wav(const std::string& bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  // The size test comes first so both comparisons stay inside the buffer; the size field between
  // the two marks is not checked.
  if (bytes.size() < 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0) {
    return std::string("not a WAV file");
  }
  WavData out;
  bool have_fmt = false;
  bool have_data = false;
  std::uint16_t tag = 0;
  std::uint16_t bits = 0;
  std::size_t pos = 12;
  // Walks the chunks, each an 8-byte header of name and size followed by its body. Names other
  // than the two below are skipped, and fewer than 8 bytes left end the walk.
  while (pos + 8 <= bytes.size()) {
    const std::uint32_t size = le32(b + pos + 4);
    const std::size_t body = pos + 8;
    const std::size_t available = bytes.size() - body;
    // A chunk that claims more than the file holds is cut to what is there: a size of 1000 with
    // 600 bytes left reads 600.
    const std::size_t len = size <= available ? size : available;
    if (std::memcmp(b + pos, "fmt ", 4) == 0 && len >= 16) {
      tag = le16(b + body);
      out.config.channels = le16(b + body + 2);
      out.config.sample_rate = le32(b + body + 4);
      bits = le16(b + body + 14);
      // The extension's format identifier starts at byte 24 and its first two bytes are the tag. A
      // chunk too short for it keeps 0xFFFE, which is refused below.
      if (tag == kWavExtensible && len >= 26) tag = le16(b + body + 24);
      have_fmt = true;
    } else if (std::memcmp(b + pos, "data", 4) == 0) {
      out.data.assign(bytes, body, len);
      have_data = true;
    }
    // Chunk bodies are padded to an even length, so a body of 5 bytes moves on by 6.
    pos = body + len + (len & 1);
  }
  if (!have_fmt) return std::string("WAV file has no format chunk");
  if (!have_data) return std::string("WAV file has no data chunk");
  if (tag == kWavPcm && bits == 8) {
    out.config.format = SampleFormat::U8;
  } else if (tag == kWavPcm && bits == 16) {
    out.config.format = SampleFormat::I16;
  } else if (tag == kWavPcm && bits == 24) {
    out.config.format = SampleFormat::I24;
  } else if (tag == kWavPcm && bits == 32) {
    out.config.format = SampleFormat::I32;
  } else if (tag == kWavFloat && bits == 32) {
    out.config.format = SampleFormat::F32;
  } else if (tag == kWavFloat && bits == 64) {
    out.config.format = SampleFormat::F64;
  } else {
    return "WAV encoding " + std::to_string(tag) + " with " + std::to_string(bits) + " bits is not supported";
  }
  out.bytes_per_value = static_cast<std::uint16_t>(bits / 8);
  return out;
}

class WavStream : public InputStream {
 public:
  WavStream(std::shared_ptr<const WavData> wav, Blocks blocks, double speed)
      : wav_(std::move(wav)), blocks_(std::move(blocks)), speed_(speed) {}
  ~WavStream() override {
    // Ends the loop and any wait in it; the join must finish before the members die, since the
    // thread uses them. A stream that never started has nothing to join.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::string start() override {
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  template <class T>
  void deliver(const std::function<void(std::span<const T>)>& sink, std::size_t offset, std::size_t bytes) {
    // Copied into a vector of T because the raw bytes carry no alignment for T. The span is valid
    // only until the sink returns.
    std::vector<T> values(bytes / sizeof(T));
    std::memcpy(values.data(), wav_->data.data() + offset, values.size() * sizeof(T));
    sink(std::span<const T>(values));
  }

  void run() {
    const auto& config = wav_->config;
    const std::size_t frame_bytes = std::size_t(config.channels) * wav_->bytes_per_value;
    // Both are divisors below; a file with zero channels or a zero rate delivers nothing.
    if (frame_bytes == 0 || config.sample_rate == 0) return;
    // 22050 Hz gives 220 frames a block; the minimum of 1 keeps the loop moving for rates under
    // 100 Hz.
    const std::size_t block_frames = std::max<std::uint32_t>(1, config.sample_rate / kBlocksPerSecond);
    // An incomplete last frame is dropped: 10 bytes at 4 bytes a frame are 2 frames.
    const std::size_t total_frames = wav_->data.size() / frame_bytes;
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t frame = 0; frame < total_frames && !stop_; frame += block_frames) {
      const std::size_t frames = std::min(block_frames, total_frames - frame);
      // At 44100 Hz and speed 2, frame 4410 is due 0.05 s after the start; a speed of 0 or less
      // delivers without waiting.
      if (speed_ > 0) {
        // Paced against the start, so rounding never drifts: block k is due at k blocks' time.
        const double due_s = static_cast<double>(frame) / config.sample_rate / speed_;
        const auto due = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(due_s));
        // Sleeps at most 5 ms at a time so that the destructor does not wait out a long gap.
        while (!stop_ && std::chrono::steady_clock::now() < due) {
          std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
              due - std::chrono::steady_clock::now(), std::chrono::milliseconds(5)));
        }
        if (stop_) break;
      }
      const std::size_t offset = frame * frame_bytes;
      const std::size_t bytes = frames * frame_bytes;
      switch (config.format) {
        case SampleFormat::I16: deliver(blocks_.i16, offset, bytes); break;
        case SampleFormat::I32: deliver(blocks_.i32, offset, bytes); break;
        case SampleFormat::F32: deliver(blocks_.f32, offset, bytes); break;
        default: return;
      }
    }
  }

  std::shared_ptr<const WavData> wav_;
  Blocks blocks_;
  double speed_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class WavDevice : public InputDevice {
 public:
  WavDevice(std::filesystem::path file, double speed) : file_(std::move(file)), speed_(speed) {}

  // Reads and parses the file on each call, and must succeed once before build. Streams built
  // earlier keep the data they share.
  std::variant<StreamConfig, std::string> default_config() override {
    std::string bytes;
    try {
      bytes = common::read_whole_file(file_.string());
    } catch (const common::UserError& e) {
      return std::string(e.what());
    }
    auto parsed = parse_wav(bytes);
    if (auto* why = std::get_if<std::string>(&parsed)) return *why;
    wav_ = std::make_shared<const WavData>(std::move(std::get<WavData>(parsed)));
    return wav_->config;
  }

  // The requested config is ignored: blocks come in the file's own format.
  std::unique_ptr<InputStream> build(const StreamConfig&, Blocks blocks, std::string& error) override {
    if (!wav_) {
      error = "no WAV data";
      return nullptr;
    }
    return std::make_unique<WavStream>(wav_, std::move(blocks), speed_);
  }

 private:
  std::filesystem::path file_;
  double speed_;
  std::shared_ptr<const WavData> wav_;
};

}  // namespace

std::unique_ptr<InputDevice> open_wav_input(const std::filesystem::path& file, double speed) {
  return std::make_unique<WavDevice>(file, speed);
}

}  // namespace vellumly::platform::audio
