// Dictation sessions through their commands: capture from a WAV file (and the real PortAudio),
// the live worker against the stand-in engine, and what a stop answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "stt/catalog.hpp"
#include "stt/session.hpp"
#include "stt/state.hpp"
#include "stt/transcribe.hpp"
#include "stt_support.hpp"
#include "support/commands.hpp"

namespace vellumly::stt {
namespace {

namespace fs = std::filesystem;

using ::testing::StartsWith;
using testing::SttApp;
using ::vellumly::testing::expect_error;
using ::vellumly::testing::expect_ok;

// Scaled by 1/32768 these are about 0.1 and 0.0005, one level well above and one well below what
// counts as speech.
constexpr std::int16_t kSpeech = 3277;
constexpr std::int16_t kQuiet = 16;

// 16 kHz audio made of 30 ms frames: (frames, speech?).
std::vector<std::int16_t> frames(std::initializer_list<std::pair<int, bool>> parts) {
  std::vector<std::int16_t> out;
  // A frame is 480 samples, 30 ms at 16 kHz, so ten frames are 4,800 samples. The alternating sign
  // gives every frame of a kind the same level and a mean of zero.
  for (auto [n, speech] : parts)
    for (int i = 0; i < n * 480; ++i) out.push_back(static_cast<std::int16_t>((i % 2 ? -1 : 1) * (speech ? kSpeech : kQuiet)));
  return out;
}

std::string description(const std::vector<std::int16_t>& pcm, std::size_t start, std::size_t end) {
  std::vector<float> f;
  for (std::size_t i = start; i < end; ++i) f.push_back(static_cast<float>(pcm[i]) * 0x1p-15f);
  return testing::fake_description(f.data(), f.size());
}

// A fallback recogniser that answers a fixed JSON text.
class ScriptedRecognizer : public Recognizer {
 public:
  explicit ScriptedRecognizer(std::optional<std::string> json) : json_(std::move(json)) {}
  std::optional<std::string> recognize_json(std::span<const float> samples) override {
    // Stays 0 when the recogniser was never asked, which is how a test proves that no fallback
    // took place.
    seen = samples.size();
    return json_;
  }
  std::size_t seen = 0;

 private:
  std::optional<std::string> json_;
};

// Makes the model look installed without usable contents. The sizes matter: the encoder length
// decides whether the model counts, and the 1, 1 and 4 bytes of the other files reappear in the
// recogniser's error text.
void install_int8(const fs::path& data, std::uint64_t encoder_bytes = kMinEncoderBytes) {
  const auto paths = stt_model_paths(data);
  fs::create_directories(paths.dir);
  // A sparse file: its length counts, not its blocks.
  ::vellumly::testing::write_file(paths.encoder, "");
  // Truncating upwards extends the empty file to the wanted length. A failed assertion leaves only
  // this helper, so the calling test goes on.
  ASSERT_EQ(::truncate(paths.encoder.c_str(), static_cast<off_t>(encoder_bytes)), 0);
  ::vellumly::testing::write_file(paths.decoder, "d");
  ::vellumly::testing::write_file(paths.joiner, "j");
  ::vellumly::testing::write_file(paths.tokens, "t 0\n");
}

class Dictation : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* knob : {"FAKE_PARAKEET_LOG", "FAKE_PARAKEET_FAIL", "FAKE_PARAKEET_FAIL_FIRST", "FAKE_PARAKEET_TEXT",
                             "FAKE_PARAKEET_STALL_MS", "FAKE_PARAKEET_NO_READ", "FAKE_PARAKEET_FAIL_COUNT"})
      unsetenv(knob);
  }
  // The knobs are cleared afterwards as well, so that tests outside this fixture do not inherit
  // them.
  void TearDown() override { SetUp(); }
  SttState& state() { return *app_.app().states().find<SttState>(); }
  // Fills the cache slot directly, so the stop finds a ready recogniser and never tries to load
  // the dummy model files. Call it before the stop. Each call makes a new recogniser, so `seen`
  // starts again at 0.
  void fake_recognizer(std::optional<std::string> json) {
    recognizer_ = std::make_shared<ScriptedRecognizer>(std::move(json));
    state().recognizer_cache.with([&](SharedRecognizer& slot) { slot = recognizer_; });
  }
  std::string stop() { return expect_ok(app_.app(), "stop_dictation").get<std::string>(); }
  // Waits until the recording holds `n` samples (a test failure at the deadline).
  void wait_for_samples(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Needs an active recording, since `r` is dereferenced unchecked. The capture fills the buffer
    // from another thread, so its size is read under the buffer's own mutex. Without this wait a
    // stop could see only part of the WAV file.
    while (state().recording.with([](auto& r) {
      std::lock_guard lock(r->samples->mutex);
      return r->samples->samples.size();
    }) < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the capture delivered too little";
      usleep(2000);
    }
  }
  // The same wait for a test that builds its own app instead of using the fixture's.
  void wait_for_samples_of(SttApp& app, std::size_t n) {
    auto& st = *app.app().states().find<SttState>();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (st.recording.with([](auto& r) {
      std::lock_guard lock(r->samples->mutex);
      return r->samples->samples.size();
    }) < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the capture delivered too little";
      usleep(2000);
    }
  }
  // Waits until the stand-in's log holds a line containing `text`.
  void wait_for_log(const fs::path& log, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The engine runs on the worker's thread, so its log is the one sign the test has that a given
    // call was made.
    while (::vellumly::testing::read_file(log).find(text) == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the engine never logged " << text;
      usleep(2000);
    }
  }

  SttApp app_;
  std::shared_ptr<ScriptedRecognizer> recognizer_;
};

TEST_F(Dictation, CaptureThatCannotStartFailsTheStartAndStoresNothing) {
  // Each `make` writes the microphone file; the numbers passed to write_wav are format tag (1
  // integer, 3 float), channels, rate and bits per sample.
  struct Case {
    std::function<void(const fs::path&)> make;
    std::string error;
  } cases[] = {
      {[](const fs::path& p) { testing::write_wav(p, 1, 1, 16000, 8, "\x80\x81"); }, "unsupported microphone sample format: u8"},
      {[](const fs::path& p) { testing::write_wav(p, 1, 2, 48000, 24, std::string(6, '\0')); }, "unsupported microphone sample format: i24"},
      {[](const fs::path& p) { testing::write_wav(p, 3, 1, 48000, 64, std::string(8, '\0')); }, "unsupported microphone sample format: f64"},
      {[](const fs::path& p) { ::vellumly::testing::write_file(p, "not audio at all"); }, "no default input config: not a WAV file"},
  };
  for (const auto& c : cases) {
    c.make(app_.mic());
    EXPECT_EQ(expect_error(app_.app(), "start_dictation"), c.error);
    // The failed start must not leave a half-made recording behind, so a stop finds nothing to
    // stop.
    EXPECT_EQ(expect_error(app_.app(), "stop_dictation"), "no active recording");
  }
  // Unlike a stop, a cancel with nothing to cancel succeeds.
  EXPECT_EQ(expect_ok(app_.app(), "cancel_dictation"), nullptr);
}

TEST_F(Dictation, AStopBeforeAnySampleArrivedFindsNoAudio) {
  testing::write_wav(app_.mic(), 1, 1, 16000, 16, "");
  EXPECT_EQ(expect_ok(app_.app(), "start_dictation", {{"tierId", nullptr}}), nullptr);
  EXPECT_EQ(expect_error(app_.app(), "stop_dictation"), "no audio was captured");
  // The first stop used up the recording even though it failed, so a second one finds none.
  EXPECT_EQ(expect_error(app_.app(), "stop_dictation"), "no active recording");
}

TEST_F(Dictation, TheLiveWorkerSendsEachUtteranceAndStopAddsNothing) {
  app_.install_engine("abi5");
  app_.install_model();
  // 80 frames in all. The 30 quiet frames are long enough to end the first utterance, since 24
  // suffice; the 5 at the end are not, so the second utterance is still open when the stop comes.
  const auto pcm = frames({{10, false}, {20, true}, {30, false}, {15, true}, {5, false}});
  testing::write_wav_i16(app_.mic(), 16000, pcm);
  expect_ok(app_.app(), "start_dictation", {{"tierId", "multilingual"}});
  wait_for_samples(pcm.size());
  // Waiting here proves that the first final went out while recording, before the stop.
  ASSERT_TRUE(app_.events().wait_for("dictation-final", 1));
  // Both utterances went out as events, samples 4,800 to 14,400 and 28,800 to 38,400. The stop
  // answers with empty text, as repeating them would deliver the same words twice.
  EXPECT_EQ(stop(), "");
  // The first ends at its last speech frame; the second at stop, at the last whole frame.
  EXPECT_EQ(app_.events().named("dictation-final"),
            (std::vector<core::Json>{description(pcm, 10 * 480, 30 * 480), description(pcm, 60 * 480, 80 * 480)}));
}

TEST_F(Dictation, AFailedLiveFinalMakesTheStopTranscribeTheWholeRecording) {
  SttApp app;
  app.install_engine("abi5");
  app.install_model();
  const fs::path log = app.home().root() / "parakeet.log";
  ::vellumly::testing::write_file(log, "");
  setenv("FAKE_PARAKEET_LOG", log.c_str(), 1);
  // Only the utterance's final (its 9,600 samples) fails; partials and the whole file do not.
  setenv("FAKE_PARAKEET_FAIL", "busy", 1);
  // The speech is 20 frames of 480 samples, 9,600 in all. The whole recording is 50 frames, 24,000
  // samples, so the transcription made by the stop does not match this count and succeeds.
  setenv("FAKE_PARAKEET_FAIL_COUNT", "9600", 1);
  const auto pcm = frames({{20, true}, {30, false}});
  testing::write_wav_i16(app.mic(), 16000, pcm);
  expect_ok(app.app(), "start_dictation");
  wait_for_samples_of(app, pcm.size());
  // The pause ends the utterance only once its 24th frame is classified.
  wait_for_log(log, "transcribe (failed)");
  // The answer covers all 24,000 samples, the pause included, and not just the utterance that
  // failed.
  EXPECT_EQ(expect_ok(app.app(), "stop_dictation"), description(pcm, 0, pcm.size()));
  EXPECT_TRUE(app.events().named("dictation-final").empty());
}

TEST_F(Dictation, TheStopFallsBackToTheRecogniserAndReportsWhatIsMissing) {
  // 4,800 samples at 48 kHz last 100 ms, which is 1,600 samples at the recogniser's 16 kHz.
  testing::write_wav_i16(app_.mic(), 48000, std::vector<std::int16_t>(4800, 100));
  // No engine, no int8 model.
  expect_ok(app_.app(), "start_dictation");
  wait_for_samples(4800);
  EXPECT_EQ(expect_error(app_.app(), "stop_dictation"), "dictation model is not installed");

  // From here on the installed check passes, and the scripted recogniser decides each outcome.
  install_int8(app_.data());
  // An empty `answer` means that the stop must fail. A result needs a string `text` and a `tokens`
  // list, each key once; null or additional fields are accepted, and the text is trimmed.
  struct Case {
    std::optional<std::string> json;
    std::optional<std::string> answer;
  } cases[] = {
      {R"({"text": "  hello there \n", "tokens": ["he", "llo"], "timestamps": null})", "hello there"},
      {R"({"text": "x", "tokens": [], "durations": [0.5], "lang": "en"})", "x"},
      {R"({"text": "hello"})", std::nullopt},                           // no tokens
      {R"({"text": "a", "tokens": [], "text": "b"})", std::nullopt},    // a key twice
      {R"({"text": 5, "tokens": []})", std::nullopt},
      {std::nullopt, std::nullopt},                                     // no result at all
  };
  for (const auto& c : cases) {
    fake_recognizer(c.json);
    expect_ok(app_.app(), "start_dictation");
    wait_for_samples(4800);
    if (c.answer) {
      EXPECT_EQ(stop(), *c.answer);
      EXPECT_EQ(recognizer_->seen, 1600u);  // 4,800 samples at 48 kHz, resampled once
    } else {
      EXPECT_EQ(expect_error(app_.app(), "stop_dictation"), "recognition produced no result") << c.json.value_or("none");
    }
  }
}

TEST_F(Dictation, AnEngineAnswerOfWhiteSpaceIsTheEmptyTextWithoutFallback) {
  app_.install_engine("abi5");
  app_.install_model();
  install_int8(app_.data());
  // The fallback is ready with a text of its own, so using it by mistake would show in the answer.
  fake_recognizer(R"({"text": "from the fallback", "tokens": []})");
  // White space is a successful transcription that trims to nothing. It must not be treated like
  // an engine failure, which would bring in the fallback.
  setenv("FAKE_PARAKEET_TEXT", " \n ", 1);
  testing::write_wav_i16(app_.mic(), 16000, frames({{3, false}}));  // silence: no live final
  expect_ok(app_.app(), "start_dictation");
  wait_for_samples(3 * 480);
  EXPECT_EQ(stop(), "");
  EXPECT_EQ(recognizer_->seen, 0u);
}

TEST_F(Dictation, ANewStartCancelsTheRecordingBeforeIt) {
  app_.install_engine("abi5");
  app_.install_model();
  const auto pcm = frames({{20, true}});
  testing::write_wav_i16(app_.mic(), 16000, pcm);
  expect_ok(app_.app(), "start_dictation");
  // The first recording has to hold its 20 speech frames before it is replaced; otherwise there
  // would be no utterance in progress and the missing final would prove nothing.
  wait_for_samples(pcm.size());
  // Starting again while a recording runs is allowed: the old one is dropped as if cancelled, not
  // finished as by a stop.
  expect_ok(app_.app(), "start_dictation");
  expect_ok(app_.app(), "cancel_dictation");
  // Both recordings ended cancelled: no final for either.
  EXPECT_TRUE(app_.events().named("dictation-final").empty());
  EXPECT_EQ(expect_error(app_.app(), "stop_dictation"), "no active recording");
}

TEST(DictationTier, TheRequestedTierOnlyWhenInstalledElseTheDefault) {
  ::vellumly::testing::TempHome home;
  const fs::path data = home.app_data();
  struct Case {
    bool installed;
    std::optional<std::string> requested;
  } cases[] = {{false, std::nullopt}, {false, "multilingual"}, {false, "Multilingual"}, {true, "nope"}, {true, std::nullopt}};
  for (const auto& c : cases) {
    // The file stays for the cases after it, so the cases without a model have to come first.
    if (c.installed) ::vellumly::testing::write_file(data / "stt" / "tdt-0.6b-v3-q8_0.gguf", "GGUF");
    auto tier = choose_stt_tier(data, c.requested);
    ASSERT_TRUE(tier);
    EXPECT_EQ(tier->id, "multilingual");
  }
  // Ids are matched exactly, with no trimming and no folding of case.
  EXPECT_FALSE(find_stt_tier(" multilingual"));
  EXPECT_FALSE(find_stt_tier("Multilingual"));
}

TEST(DictationModel, TheInt8ModelCountsFromA100MiBEncoderAndNothingIsCreated) {
  SttApp app;
  EXPECT_EQ(expect_ok(app.app(), "dictation_model_status"), false);
  // Asking for the status must not create the model folder as a side effect.
  EXPECT_FALSE(fs::exists(app.data() / "stt"));
  // One byte short, 104,857,599, does not count; 104,857,600 does.
  install_int8(app.data(), kMinEncoderBytes - 1);
  EXPECT_EQ(expect_ok(app.app(), "dictation_model_status"), false);
  install_int8(app.data(), kMinEncoderBytes);
  EXPECT_EQ(expect_ok(app.app(), "dictation_model_status"), true);
  fs::remove(stt_model_paths(app.data()).tokens);
  // The path exists again, but as a folder. For this model each part has to be a file, unlike the
  // speech engine's model, where a folder counts as installed.
  fs::create_directories(stt_model_paths(app.data()).tokens);
  EXPECT_EQ(expect_ok(app.app(), "dictation_model_status"), false);
}

// The real library, in a child process: a failure must come back as text, never end the
// program, and what the library leaks on its failure paths stays out of this process.
std::string create_in_child(const SttModelPaths& paths) {
  // The pipe carries the child's result text back, since an exit status could only hold a small
  // number.
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    auto made = create_sherpa_recognizer(testing::kBuildDir / "lib", paths);
    const std::string text = std::holds_alternative<std::string>(made) ? std::get<std::string>(made) : "created";
    (void)!write(out[1], text.data(), text.size());
    // Leaves without running destructors or exit handlers, which belong to the test process that
    // was copied by the fork.
    _exit(0);
  }
  // The parent's copy of the write end has to be closed, or the read loop would never see the end
  // of the data.
  close(out[1]);
  std::string text;
  char buf[4096];
  // Reads to the end before waiting for the child. The other way round, a child blocked on a full
  // pipe and a parent waiting for it would hang each other.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A crash inside the library turns into a text that matches no expectation, so the test fails
  // and the test program goes on.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended abnormally";
  return text;
}

TEST(DictationModel, TheRealRecogniserRefusesABadModelWithItsFourFiles) {
  // No app: the child is forked from a process without other threads.
  ::vellumly::testing::TempHome home;
  install_int8(home.app_data());
  const auto paths = stt_model_paths(home.app_data());
  // One missing file shows both forms of the message: a size in bytes for what is there and
  // "missing" for what is not.
  fs::remove(paths.joiner);
  EXPECT_EQ(create_in_child(paths),
            "failed to create sherpa-onnx OfflineRecognizer (encoder: " + paths.encoder.string() +
                " [104857600 bytes]; decoder: " + paths.decoder.string() + " [1 bytes]; joiner: " +
                paths.joiner.string() + " [missing]; tokens: " + paths.tokens.string() + " [4 bytes])");
  // All four present, but the encoder is 100 MiB of zeros: the library's own failure, caught.
  ::vellumly::testing::write_file(paths.joiner, "j");
  EXPECT_EQ(create_in_child(paths),
            "failed to create sherpa-onnx OfflineRecognizer (encoder: " + paths.encoder.string() +
                " [104857600 bytes]; decoder: " + paths.decoder.string() + " [1 bytes]; joiner: " +
                paths.joiner.string() + " [1 bytes]; tokens: " + paths.tokens.string() + " [4 bytes])");
}

TEST(DictationCatalogue, TheStatusRowIsExactAndAFolderCountsAsInstalled) {
  SttApp app;
  // Comparing the dumped text rather than parsed values also fixes the order of the keys and the
  // way the numbers are written.
  EXPECT_EQ(expect_ok(app.app(), "stt_model_status").dump(),
            R"([{"tier_id":"multilingual","label":"Multilingual","language":"multi","size":"0.6b","installed":false,)"
            R"("approx_size_gb":0.8760613,"min_ram_gb":2.0,"recommended_ram_gb":4.0,"mode":"offline"}])");
  fs::create_directories(app.model());
  EXPECT_EQ(expect_ok(app.app(), "stt_model_status")[0]["installed"], true);
  // Only the last part of a catalogue file name is used, so folders in front of it do not change
  // where the model lies.
  EXPECT_EQ(stt_tier_model_path("/d", "a/b/model.gguf"), fs::path("/d/stt/model.gguf"));
  EXPECT_EQ(stt_tier_model_path("/d", "a/.."), fs::path("/d/stt/a/.."));
  // This row leaves out the mode and the memory figures, to show what they default to.
  auto tiers = parse_stt_catalog(R"([{"id":"x","label":"X","language":"en","size":"s","filename":"f","hf_repo":"r","approx_size_bytes":1}])");
  EXPECT_EQ(tiers[0].mode, "offline");
  EXPECT_EQ(tiers[0].min_ram_gb, 0.0f);
}

TEST(Microphone, WithoutASoundCardThereIsNoInputDevice) {
  // With a sound card the start could succeed, so the expected error holds only on machines
  // without one.
  if (fs::exists("/dev/snd")) GTEST_SKIP() << "this machine has a sound card";
  // Without a WAV file in the settings, the capture goes to the real PortAudio.
  SttApp app([](SttSettings& s) { s.capture_wav.reset(); });
  EXPECT_EQ(expect_error(app.app(), "start_dictation"), "no input device");
}

}  // namespace
}  // namespace vellumly::stt
