// What the dictation tests share: WAV files made on the spot, an app whose dictation settings
// point at the stand-ins, the events it sent, and the stand-in engine's checksum.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/settings.hpp"
#include "app/shared_states.hpp"
#include "common/download.hpp"
#include "core/app.hpp"
#include "stt/settings.hpp"
#include "support/temp_home.hpp"

namespace vellumly::stt::testing {

namespace fs = std::filesystem;

// A RIFF/WAVE file of raw little-endian values.
inline void write_wav(const fs::path& path, std::uint16_t format_tag, std::uint16_t channels, std::uint32_t rate,
                      std::uint16_t bits, const std::string& data) {
  // Appends the low n bytes of v, least significant first, so the header comes out the same on any
  // host: le(out, 16, 4) gives 10 00 00 00.
  auto le = [](std::string& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string out = "RIFF";
  // The RIFF size counts what follows this field: 4 bytes of "WAVE", 24 of the fmt chunk and 8 of
  // the data chunk's head make 36, plus the samples.
  le(out, 36 + data.size(), 4);
  out += "WAVEfmt ";
  le(out, 16, 4);
  le(out, format_tag, 2);
  le(out, channels, 2);
  le(out, rate, 4);
  // Bytes per second, worked out in 64 bits so a high rate cannot overflow before the division.
  // 16000 Hz mono at 16 bits gives 32000, and the block size after it is 2.
  le(out, std::uint64_t(rate) * channels * bits / 8, 4);
  le(out, channels * bits / 8, 2);
  le(out, bits, 2);
  out += "data";
  le(out, data.size(), 4);
  out += data;
  fs::create_directories(path.parent_path());
  // The unnamed stream closes at the end of this statement, so the file is complete when the
  // function returns.
  std::ofstream(path, std::ios::binary) << out;
}

// Writes mono PCM (format tag 1). The samples are copied as they lie in memory, which matches the
// file format on a little-endian host.
inline void write_wav_i16(const fs::path& path, std::uint32_t rate, const std::vector<std::int16_t>& mono) {
  std::string data(mono.size() * 2, '\0');
  std::memcpy(data.data(), mono.data(), data.size());
  write_wav(path, 1, 1, rate, 16, data);
}

// The stand-in engine's description of a slice: "n=<count> sum=<fnv-1a> lang=<language>".
inline std::string fake_description(const float* samples, std::size_t n, const std::string& lang = "none") {
  // The hash runs over the raw bytes of the floats, four per sample, so two slices match only if
  // they agree bit for bit, not just in rounded value. The count printed is in samples, not bytes.
  std::uint64_t h = 14695981039346656037ULL;
  const auto* bytes = reinterpret_cast<const unsigned char*>(samples);
  for (std::size_t i = 0; i < n * sizeof(float); ++i) {
    h ^= bytes[i];
    h *= 1099511628211ULL;
  }
  // The fixed text and the widest numbers take 49 characters, which leaves 78 for the language.
  // snprintf cuts a longer one instead of overrunning.
  char buf[128];
  std::snprintf(buf, sizeof buf, "n=%zu sum=%016llx lang=%s", n, static_cast<unsigned long long>(h), lang.c_str());
  return buf;
}

// The events an app sent, waited on with a deadline.
class EventLog : public core::EventSink {
 public:
  void emit(std::string_view event, const core::Json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload);
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    cv_.notify_all();
  }
  // Returns a copy taken under the lock, so a test can walk the list while the app goes on
  // sending.
  std::vector<std::pair<std::string, core::Json>> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<core::Json> named(const std::string& name) const {
    std::vector<core::Json> out;
    for (auto& [e, p] : all())
      if (e == name) out.push_back(p);
    return out;
  }
  // Waits until `count` events of that name arrived (false at the deadline).
  bool wait_for(const std::string& name, std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    // The count runs over the whole log, so events that came before the call are included. To wait
    // for a second event of a name, pass 2, not 1.
    return cv_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (auto& [e, p] : events_) n += e == name;
      return n >= count;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, core::Json>> events_;
};

inline const fs::path kFakeParakeetDir = VELLUMLY_FAKE_PARAKEET_DIR;
inline const fs::path kBuildDir = VELLUMLY_BUILD_DIR;

// An app for one test, in its own temporary home, with fast passes.
class SttApp {
 public:
  // Starts from the environment's settings, lays the test values over them and builds the app. The
  // settings structs are edited as copies and must be set back before the app takes them.
  explicit SttApp(const std::function<void(SttSettings&)>& tweak = nullptr,
                  const std::function<void(common::download::DownloadSettings&)>& transfers = nullptr) {
    core::Settings settings = app::settings_from_env();
    auto downloads = settings.get<common::download::DownloadSettings>();
    if (transfers) transfers(downloads);
    settings.set(downloads);
    SttSettings stt = settings.get<SttSettings>();
    stt.resource_dir = home_.root() / "resources";
    stt.capture_wav = home_.root() / "mic.wav";
    stt.capture_speed = 0;
    stt.pass_interval = std::chrono::milliseconds(20);
    stt.stop_poll = std::chrono::milliseconds(5);
    stt.engine_sha256.clear();
    // Runs after the defaults above, so a test can override them, for example to set a checksum
    // that was cleared.
    if (tweak) tweak(stt);
    settings.set(stt);
    app_ = std::make_unique<core::App>(std::vector<std::string>{"vellumly"}, std::move(settings));
    app::register_shared_states(app_->states());
    // The app gets a plain pointer to events_, so the log has to outlive the app.
    app_->set_event_sink(&events_);
  }
  ~SttApp() {
    // The app is stopped and destroyed here, while the event log and the temporary home it works
    // with still exist.
    app_->shutdown();
    app_.reset();
  }
  core::App& app() { return *app_; }
  EventLog& events() { return events_; }
  const ::vellumly::testing::TempHome& home() const { return home_; }
  fs::path data() const { return home_.app_data(); }
  fs::path mic() const { return home_.root() / "mic.wav"; }
  fs::path resources() const { return home_.root() / "resources"; }
  fs::path model() const { return data() / "stt" / "tdt-0.6b-v3-q8_0.gguf"; }

  // Puts a stand-in engine library ("abi5", "abi4", "nolang", "junk") at the resource path or
  // in the data folder.
  void install_engine(const std::string& variant, bool in_resources = true) {
    const fs::path to = in_resources ? resources() / "binaries" / "parakeet" / "libparakeet.so"
                                     : data() / "stt" / "lib" / "libparakeet.so";
    fs::create_directories(to.parent_path());
    // Overwriting lets one test swap one variant for another at the same place.
    fs::copy_file(kFakeParakeetDir / variant / "libparakeet.so", to, fs::copy_options::overwrite_existing);
  }
  void install_model(const std::string& bytes = "GGUF stand-in model") {
    ::vellumly::testing::write_file(model(), bytes);
  }

 private:
  ::vellumly::testing::TempHome home_;
  EventLog events_;
  std::unique_ptr<core::App> app_;
};

}  // namespace vellumly::stt::testing
