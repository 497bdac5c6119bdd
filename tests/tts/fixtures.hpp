// A read-aloud app over a temporary home and resource folder, with a stand-in engine whose
// audio follows from the text it is given.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "support/temp_home.hpp"
#include "tts/settings.hpp"
#include "tts/state.hpp"

namespace vellumly::tts::testing {

// Texts the stand-in understands:
//   "1s", "0.5s"        that many seconds of samples at 24 kHz, their values drawn from the text;
//   "none"              no audio;   "rate:-5"  audio at that rate;   "" no samples at 24 kHz;
//   "hold:N"            waits until N generations run at once (or a deadline), then 10 ms of audio;
//   "gate"              signals `entered` and waits until `release()`, then 10 ms of audio;
//   "gate-open"         audio at rate -1, and lets "after-gate:T" go on;
//   "after-gate:T"      waits until a "gate-open" text ran, then behaves as T.
class FakeEngine {
 public:
  std::shared_ptr<Synthesizer> make();

  std::atomic<int> created{0};
  std::atomic<int> active{0};
  std::atomic<int> max_active{0};
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  bool gate_open = false;
  std::vector<std::string> texts;
  std::vector<float> speeds;
  std::vector<std::int32_t> speakers;

  void wait_entered();
  void release();
};

// The samples the stand-in gives for a "<seconds>s" text.
std::vector<float> fake_samples(const std::string& text);

struct Event {
  std::string name;
  core::Json payload;
};

class RecordingSink : public core::EventSink {
 public:
  void emit(std::string_view event, const core::Json& payload) override;
  std::vector<Event> events();

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

class TtsApp {
 public:
  // `resources` is the resource folder (VELLUMLY_RESOURCE_DIR); its "resources" folder gets an
  // espeak-ng-data folder.
  explicit TtsApp(std::function<void(TtsSettings&)> tweak = nullptr, bool fake_engine = true);
  ~TtsApp();

  core::App& operator*() { return *app_; }
  core::App* operator->() { return app_.get(); }
  const vellumly::testing::TempHome& home() const { return home_; }
  std::filesystem::path resources() const { return home_.root() / "res" / "resources"; }
  std::filesystem::path data_voices() const { return home_.app_data() / "voices"; }
  std::filesystem::path shipped_voices() const { return resources() / "voices"; }
  FakeEngine& engine() { return engine_; }
  RecordingSink& sink() { return sink_; }
  TtsState& state();

  void write_catalog(const std::string& json);

 private:
  vellumly::testing::TempHome home_;
  FakeEngine engine_;
  RecordingSink sink_;
  std::unique_ptr<core::App> app_;
};

// A voice folder: a model of `model_bytes` (sparse), and the token table unless told otherwise.
void make_voice(const std::filesystem::path& folder, std::uintmax_t model_bytes = 1'000'000, bool tokens = true,
                bool speakers = false);

// One catalogue entry as JSON text.
std::string catalog_entry(const std::string& id, const std::string& url = "https://example.invalid/v.tar.bz2",
                          std::uint64_t size = 0);

}  // namespace vellumly::tts::testing
