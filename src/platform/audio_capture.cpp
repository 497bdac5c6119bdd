/*
 * Records one input into a shared mono buffer until told to stop. The capture thread reads the
 * device's default configuration, installs the one callback that fits its sample format, starts
 * the stream and reports through the promise. While it sleeps on the stop signal, the callbacks
 * average the channels and append under the buffer's mutex. After the signal it releases the
 * stream and moves the samples into its result.
 */
#include "platform/audio_capture.hpp"

#include <utility>

namespace vellumly::platform::audio {

namespace {

// Appends the mono mean of each whole frame. `Sum` is the type the channel values are added in;
// the mean is rounded to float at the end.
template <class Sum, class T, class Convert>
void mix_into(std::span<const T> block, const CallbackContext& context, Convert convert) {
  std::lock_guard lock(context.buffer->mutex);
  const std::size_t channels = context.channels;
  if (channels == 0) return;
  // Integer division drops a partial frame: seven values on two channels give three frames, and
  // the seventh is ignored.
  const std::size_t frames = block.size() / channels;
  auto& out = context.buffer->samples;
  out.reserve(out.size() + frames);
  for (std::size_t f = 0; f < frames; ++f) {
    // Negative zero is the neutral start for a float sum: a frame of only -0.0 values stays -0.0,
    // while a start at 0.0 would turn it into 0.0.
    Sum sum = Sum(-0.0);
    for (std::size_t c = 0; c < channels; ++c) sum += convert(block[f * channels + c]);
    out.push_back(static_cast<float>(sum / static_cast<Sum>(channels)));
  }
}

}  // namespace

void capture_frames_i8(std::span<const std::int8_t> block, const CallbackContext& context) {
  // The factor is 1/128, so -128 becomes -1 and 127 becomes 0.9921875.
  mix_into<float>(block, context, [](std::int8_t v) { return static_cast<float>(v) * 0x1p-7f; });
}

void capture_frames_i16(std::span<const std::int16_t> block, const CallbackContext& context) {
  mix_into<float>(block, context, [](std::int16_t v) { return static_cast<float>(v) * 0x1p-15f; });
}

void capture_frames_i32(std::span<const std::int32_t> block, const CallbackContext& context) {
  // A float has 24 significant bits, too few for every 32-bit value, so the sum runs in double and
  // is rounded once.
  mix_into<double>(block, context, [](std::int32_t v) { return static_cast<double>(v) * 0x1p-31; });
}

void capture_frames_f32(std::span<const float> block, const CallbackContext& context) {
  mix_into<float>(block, context, [](float v) { return v; });
}

const char* format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::U8: return "u8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
    case SampleFormat::U16: return "u16";
  }
  return "unknown";
}

void StopSignal::send() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void StopSignal::wait() {
  std::unique_lock lock(mutex_);
  // The flag stays set, so a send that came before this wait ends it immediately.
  cv_.wait(lock, [&] { return stopped_; });
}

std::unique_ptr<InputDevice> default_input_device(const CaptureSource& source) {
  if (source.wav_file) return open_wav_input(*source.wav_file, source.wav_speed);
  return open_portaudio_default_input();
}

CaptureResult capture_thread_main(const CaptureSource& source, std::promise<Readiness> ready,
                                  std::shared_ptr<StopSignal> stop) {
  // Gives the same text to the promise and to the thread's result. A promise takes one value only,
  // so each caller must return right after it.
  auto fail = [&](std::string text) -> CaptureResult {
    ready.set_value(text);
    return text;
  };
  std::unique_ptr<InputDevice> device = default_input_device(source);
  if (!device) return fail("no input device");
  auto config_or = device->default_config();
  if (auto* why = std::get_if<std::string>(&config_or)) return fail("no default input config: " + *why);
  const StreamConfig config = std::get<StreamConfig>(config_or);

  auto buffer = std::make_shared<SampleBuffer>();
  const CallbackContext context{buffer, config.channels};
  Blocks blocks;
  switch (config.format) {
    case SampleFormat::I8:
      // The lambda copies the context and with it a share of the buffer, which keeps the buffer
      // alive as long as the callback exists.
      blocks.i8 = [context](std::span<const std::int8_t> b) { capture_frames_i8(b, context); };
      break;
    case SampleFormat::I16:
      blocks.i16 = [context](std::span<const std::int16_t> b) { capture_frames_i16(b, context); };
      break;
    case SampleFormat::I32:
      blocks.i32 = [context](std::span<const std::int32_t> b) { capture_frames_i32(b, context); };
      break;
    case SampleFormat::F32:
      blocks.f32 = [context](std::span<const float> b) { capture_frames_f32(b, context); };
      break;
    default:
      return fail(std::string("unsupported microphone sample format: ") + format_name(config.format));
  }

  std::string error;
  std::unique_ptr<InputStream> stream = device->build(config, std::move(blocks), error);
  if (!stream) return fail("cannot open microphone: " + error);
  if (std::string why = stream->start(); !why.empty()) {
    // Released before the failure is reported, so the stream is already gone when the receiver
    // reads the message.
    stream.reset();
    return fail("cannot start microphone: " + why);
  }
  ready.set_value(Ready{buffer, config.sample_rate});

  stop->wait();
  // Releasing the stream ends the callbacks, so nothing is appended after the samples are taken
  // below. It goes before the device that built it.
  stream.reset();
  device.reset();

  Captured out;
  out.sample_rate = config.sample_rate;
  {
    std::lock_guard lock(buffer->mutex);
    // Moves the recording out without copying and leaves an empty vector for other holders of the
    // buffer.
    out.samples = std::exchange(buffer->samples, {});
  }
  return out;
}

}  // namespace vellumly::platform::audio
