// Microphone capture: the default input device (PortAudio) or a WAV file standing in for it,
// turned into mono 32-bit float samples at the device's own rate.
//
// One capture thread per recording runs `capture_thread_main`: it opens the input, reports
// once that it is ready (or why it is not), lets the stream's own thread append to the shared
// buffer through one of the four sample callbacks, and on the stop message releases the stream
// and hands back the whole recording.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vellumly::platform::audio {

// The recording's samples: appended by the stream thread, read by the live worker, taken whole
// by the capture thread at the end.
struct SampleBuffer {
  std::mutex mutex;
  std::vector<float> samples;
};
using SharedSamples = std::shared_ptr<SampleBuffer>;

struct CallbackContext {
  SharedSamples buffer;
  std::uint16_t channels = 0;
};

// The data callbacks: whole frames of `channels` interleaved values become one mono sample
// each (the mean of the channel values, summed in channel order from -0.0); a trailing
// incomplete frame is ignored; a channel count of 0 appends nothing. Integer values are scaled
// into [-1, 1); the i32 mean is taken in 64-bit floats and rounded to 32 bits at the end.
void capture_frames_i8(std::span<const std::int8_t> block, const CallbackContext& context);
void capture_frames_i16(std::span<const std::int16_t> block, const CallbackContext& context);
void capture_frames_i32(std::span<const std::int32_t> block, const CallbackContext& context);
void capture_frames_f32(std::span<const float> block, const CallbackContext& context);

// Sample formats as the capture names them in its messages.
enum class SampleFormat { I8, U8, I16, I24, I32, F32, F64, U16 };
const char* format_name(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// Where the samples come from.
struct CaptureSource {
  // A WAV file read as if it were the microphone; none: the default input device.
  std::optional<std::filesystem::path> wav_file;
  // How many times faster than real time the WAV file is delivered; 0 delivers it at once.
  double wav_speed = 1.0;
};

struct Ready {
  SharedSamples buffer;
  std::uint32_t sample_rate = 0;
};
// Exactly one readiness message: ready, or the text of why the capture could not start.
using Readiness = std::variant<Ready, std::string>;

struct Captured {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};
// The thread's result: the recording, or the text of why it could not start.
using CaptureResult = std::variant<Captured, std::string>;

// The stop channel: one empty message, or the sender dropped; either ends the wait.
class StopSignal {
 public:
  void send();
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The body of the capture thread. Messages: "no input device", "no default input config: {}",
// "unsupported microphone sample format: {}", "cannot open microphone: {}",
// "cannot start microphone: {}".
CaptureResult capture_thread_main(const CaptureSource& source, std::promise<Readiness> ready,
                                  std::shared_ptr<StopSignal> stop);

// ---- Inputs, for the capture thread and its tests --------------------------------------------

// A running input stream; releasing it stops every callback before the destructor returns.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Empty on success, else the library's description.
  virtual std::string start() = 0;
};

struct Blocks {
  std::function<void(std::span<const std::int8_t>)> i8;
  std::function<void(std::span<const std::int16_t>)> i16;
  std::function<void(std::span<const std::int32_t>)> i32;
  std::function<void(std::span<const float>)> f32;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  // The device's default configuration, or a printable description of why there is none.
  virtual std::variant<StreamConfig, std::string> default_config() = 0;
  // Opens a stream that delivers the configured format to the matching callback; on failure
  // nullptr and the description in `error`.
  virtual std::unique_ptr<InputStream> build(const StreamConfig& config, Blocks blocks, std::string& error) = 0;
};

// The default input device of the source, or nullptr when there is none.
std::unique_ptr<InputDevice> default_input_device(const CaptureSource& source);

std::unique_ptr<InputDevice> open_portaudio_default_input();
std::unique_ptr<InputDevice> open_wav_input(const std::filesystem::path& file, double speed);

}  // namespace vellumly::platform::audio
