// The default input device through PortAudio. PortAudio has no default sample format and an
// ALSA "default" device reports up to 128 input channels, so the stream asks for 32-bit floats
// at the device's default rate with at most two channels.
#include <portaudio.h>

#include <algorithm>
#include <cmath>

#include "platform/audio_capture.hpp"

namespace vellumly::platform::audio {

namespace {

constexpr int kMaxCaptureChannels = 2;

// PortAudio stays initialised for as long as a device or a stream of it lives.
class PaSession {
 public:
  PaSession() : error_(Pa_Initialize()) {}
  ~PaSession() {
    // PortAudio counts successful Pa_Initialize calls and expects one Pa_Terminate for each; a
    // failed one must not be matched.
    if (error_ == paNoError) Pa_Terminate();
  }
  PaSession(const PaSession&) = delete;
  PaSession& operator=(const PaSession&) = delete;
  bool ok() const { return error_ == paNoError; }

 private:
  PaError error_;
};

// What the callback needs, reached through a raw pointer given to PortAudio. It lives on the heap
// so its address stays put until the stream is closed.
struct StreamSink {
  Blocks blocks;
  std::size_t channels = 0;
};

int on_block(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
             PaStreamCallbackFlags, void* user) {
  const auto* sink = static_cast<const StreamSink*>(user);
  if (input && sink->blocks.f32) {
    // PortAudio counts frames and the span counts interleaved values: 480 frames of 2 channels
    // give 960 floats. The buffer belongs to PortAudio and is valid only during this call.
    sink->blocks.f32(std::span<const float>(static_cast<const float*>(input), frames * sink->channels));
  }
  return paContinue;
}

class PaInputStream : public InputStream {
 public:
  PaInputStream(std::shared_ptr<PaSession> session, std::unique_ptr<StreamSink> sink)
      : session_(std::move(session)), sink_(std::move(sink)) {}
  ~PaInputStream() override {
    if (stream_) {
      // Closing waits for a callback in progress; none runs afterwards.
      Pa_AbortStream(stream_);
      Pa_CloseStream(stream_);
    }
  }

  std::string open(const StreamConfig& config, PaDeviceIndex device, PaTime latency) {
    PaStreamParameters in{};
    in.device = device;
    in.channelCount = config.channels;
    in.sampleFormat = paFloat32;
    in.suggestedLatency = latency;
    // The null output parameters make the stream capture only, and block sizes are left to
    // PortAudio, so a sink must accept varying lengths.
    PaError err = Pa_OpenStream(&stream_, &in, nullptr, config.sample_rate, paFramesPerBufferUnspecified,
                                paNoFlag, on_block, sink_.get());
    if (err != paNoError) {
      // Keeps the destructor from aborting and closing a stream that never opened.
      stream_ = nullptr;
      return Pa_GetErrorText(err);
    }
    return {};
  }

  std::string start() override {
    PaError err = Pa_StartStream(stream_);
    return err == paNoError ? std::string() : std::string(Pa_GetErrorText(err));
  }

 private:
  // Members die in reverse order, after the destructor body has closed the stream: first the sink
  // the callback read, then the session, which may shut PortAudio down.
  std::shared_ptr<PaSession> session_;
  std::unique_ptr<StreamSink> sink_;
  PaStream* stream_ = nullptr;
};

class PaDevice : public InputDevice {
 public:
  PaDevice(std::shared_ptr<PaSession> session, PaDeviceIndex index) : session_(std::move(session)), index_(index) {}

  std::variant<StreamConfig, std::string> default_config() override {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (!info) return std::string("the device cannot be queried");
    if (info->maxInputChannels <= 0) return std::string("the device has no input channels");
    StreamConfig config;
    // A device with 1 channel stays at 1; one with 8 is opened with 2.
    config.channels = static_cast<std::uint16_t>(std::min(info->maxInputChannels, kMaxCaptureChannels));
    config.sample_rate = static_cast<std::uint32_t>(std::lround(info->defaultSampleRate));
    config.format = SampleFormat::F32;
    // Kept for build, which would otherwise suggest a latency of 0, so this call comes first.
    latency_ = info->defaultLowInputLatency;
    return config;
  }

  std::unique_ptr<InputStream> build(const StreamConfig& config, Blocks blocks, std::string& error) override {
    auto sink = std::make_unique<StreamSink>();
    sink->blocks = std::move(blocks);
    sink->channels = config.channels;
    auto stream = std::make_unique<PaInputStream>(session_, std::move(sink));
    error = stream->open(config, index_, latency_);
    // Dropping the stream here also frees its sink; an empty error means the stream opened but has
    // not started.
    if (!error.empty()) return nullptr;
    return stream;
  }

 private:
  std::shared_ptr<PaSession> session_;
  PaDeviceIndex index_;
  PaTime latency_ = 0;
};

}  // namespace

std::unique_ptr<InputDevice> open_portaudio_default_input() {
  auto session = std::make_shared<PaSession>();
  if (!session->ok()) return nullptr;
  const PaDeviceIndex index = Pa_GetDefaultInputDevice();
  // Returning here drops the last session reference, which terminates PortAudio again.
  if (index == paNoDevice) return nullptr;
  return std::make_unique<PaDevice>(std::move(session), index);
}

}  // namespace vellumly::platform::audio
