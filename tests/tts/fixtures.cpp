/*
 * Runs a real core::App over a temporary home and swaps its engine factory for one that hands out
 * scripted synthesizers. A generate call logs its arguments in the shared FakeEngine, counts
 * itself as running, then picks its answer by the text. Tests steer the timing through the flags
 * of that FakeEngine, which are guarded by its mutex and announced through its condition variable.
 * Events land in a RecordingSink that can be read from another thread.
 */
#include "tts/fixtures.hpp"

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "app/settings.hpp"
#include "app/shared_states.hpp"

namespace vellumly::tts::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Bounds the gate waits, so a test whose signal never comes goes on and fails in its checks
// instead of hanging.
constexpr auto kWaitLimit = 10s;

class FakeSynthesizer final : public Synthesizer {
 public:
  explicit FakeSynthesizer(FakeEngine& engine) : engine_(engine) {}

  std::optional<GeneratedAudio> generate(const std::string& text, float speed, std::int32_t speaker) override {
    {
      std::lock_guard lock(engine_.mutex);
      engine_.texts.push_back(text);
      engine_.speeds.push_back(speed);
      engine_.speakers.push_back(speaker);
    }
    {
      std::lock_guard lock(engine_.mutex);
      // The count and its peak change under one lock, so max_active can't miss an overlap; the
      // notify wakes "hold:N" texts that wait for this count.
      const int now = ++engine_.active;
      if (now > engine_.max_active) engine_.max_active = now;
      engine_.changed.notify_all();
    }
    auto result = answer(text);
    {
      std::lock_guard lock(engine_.mutex);
      --engine_.active;
      engine_.changed.notify_all();
    }
    return result;
  }

 private:
  std::optional<GeneratedAudio> answer(const std::string& text) {
    constexpr std::int32_t kRate = 24'000;
    const GeneratedAudio short_audio{std::vector<float>(240, 0.25f), kRate};
    if (text == "none") return std::nullopt;
    if (text.starts_with("rate:")) return GeneratedAudio{{0.1f}, std::stoi(text.substr(5))};
    if (text.starts_with("hold:")) {
      const int want = std::stoi(text.substr(5));
      std::unique_lock lock(engine_.mutex);
      // Gives up after 2 s without an error. A generation left to run alone ends this way, so a
      // test has to check max_active.
      engine_.changed.wait_for(lock, 2s, [&] { return engine_.active.load() >= want; });
      return short_audio;
    }
    if (text == "gate") {
      std::unique_lock lock(engine_.mutex);
      engine_.entered = true;
      engine_.changed.notify_all();
      engine_.changed.wait_for(lock, kWaitLimit, [&] { return engine_.released; });
      return short_audio;
    }
    if (text == "gate-open") {
      std::lock_guard lock(engine_.mutex);
      engine_.gate_open = true;
      engine_.changed.notify_all();
      // The rate of -1 makes this chunk fail, so a test can have a later chunk fail before an
      // earlier one.
      return GeneratedAudio{{0.1f}, -1};
    }
    if (text.starts_with("after-gate:")) {
      {
        // The inner block drops the lock before answer() runs again, because "hold:" and "gate"
        // texts lock the same non-recursive mutex.
        std::unique_lock lock(engine_.mutex);
        engine_.changed.wait_for(lock, kWaitLimit, [&] { return engine_.gate_open; });
      }
      return answer(text.substr(11));
    }
    return GeneratedAudio{fake_samples(text), kRate};
  }

  FakeEngine& engine_;
};

}  // namespace

std::vector<float> fake_samples(const std::string& text) {
  if (text.empty() || !text.ends_with("s")) return {};
  // A text ending in "s" must start with a number, or std::stod throws. "0.5s" gives 0.5 and so
  // 12,000 samples.
  const double seconds = std::stod(text.substr(0, text.size() - 1));
  std::vector<float> out(static_cast<std::size_t>(std::llround(seconds * 24'000)));
  // A tone whose pitch follows the text, so every text has its own samples.
  const double pitch = 200.0 + static_cast<double>(std::hash<std::string>{}(text) % 400);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * pitch * i / 24'000.0));
  return out;
}

std::shared_ptr<Synthesizer> FakeEngine::make() {
  ++created;
  return std::make_shared<FakeSynthesizer>(*this);
}

void FakeEngine::wait_entered() {
  std::unique_lock lock(mutex);
  changed.wait_for(lock, kWaitLimit, [&] { return entered; });
}

// The flag is not reset here, so later "gate" texts pass without waiting.
void FakeEngine::release() {
  std::lock_guard lock(mutex);
  released = true;
  changed.notify_all();
}

void RecordingSink::emit(std::string_view event, const core::Json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), payload});
}

std::vector<Event> RecordingSink::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

TtsApp::TtsApp(std::function<void(TtsSettings&)> tweak, bool fake_engine) {
  core::Settings settings = app::settings_from_env();
  TtsSettings tts = settings.get<TtsSettings>();
  tts.resource_dir = home_.root() / "res";
  // Runs after the resource folder is set and before the settings are stored, so a tweak can
  // override either kind of value.
  if (tweak) tweak(tts);
  settings.set(tts);
  fs::create_directories(resources() / "espeak-ng-data");
  app_ = std::make_unique<core::App>(std::vector<std::string>{"vellumly"}, std::move(settings));
  app::register_shared_states(app_->states());
  app_->set_event_sink(&sink_);
  // Must follow register_shared_states, since state() looks up the registered TtsState.
  if (fake_engine) state().factory = [this](const EngineConfig&) -> EngineOutcome { return engine_.make(); };
}

TtsApp::~TtsApp() {
  // The sink is detached and the app shut down while sink_ and engine_ still exist; app_ is
  // declared last and so is destroyed before them.
  app_->set_event_sink(nullptr);
  app_->shutdown();
}

TtsState& TtsApp::state() { return *app_->states().find<TtsState>(); }

void TtsApp::write_catalog(const std::string& json) { vellumly::testing::write_file(resources() / "voice-catalog.json", json); }

void make_voice(const fs::path& folder, std::uintmax_t model_bytes, bool tokens, bool speakers) {
  fs::create_directories(folder);
  const fs::path model = folder / (folder.filename().string() + ".onnx");
  { std::ofstream(model, std::ios::binary); }
  // Growing the empty file gives it the wanted size without writing its bytes. resize_file needs
  // an existing file, hence the stream before it.
  fs::resize_file(model, model_bytes);
  if (tokens) vellumly::testing::write_file(folder / "tokens.txt", "a 1\n");
  if (speakers) vellumly::testing::write_file(folder / "voices.bin", "spk");
}

std::string catalog_entry(const std::string& id, const std::string& url, std::uint64_t size) {
  return core::Json{{"id", id},          {"name", "Voice " + id}, {"language", "en"}, {"accent", "US"},
                    {"gender", "female"}, {"quality", "high"},     {"size_bytes", size}, {"url", url}}
      .dump();
}

}  // namespace vellumly::tts::testing
