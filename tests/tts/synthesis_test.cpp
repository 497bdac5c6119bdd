// The synthesize and export_audio commands with the stand-in engine: the engine cache, the
// worker pool, the joins, progress, cancel and the files written.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <set>

#include "support/commands.hpp"
#include "tts/export.hpp"
#include "tts/fixtures.hpp"
#include "tts/wav.hpp"

namespace vellumly::tts {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::make_voice;
using testing::TtsApp;
using vellumly::testing::call_command;
using vellumly::testing::expect_error;
using vellumly::testing::expect_ok;
using vellumly::testing::read_file;

// The voice id, its folder and its model file share this name; the refusal test expects the family
// "kitten" for it.
constexpr const char* kVoice = "kitten-test";

// The command answers with a JSON array of byte values, which this turns back into a string to
// compare with encode_wav or to measure.
std::string wav_of(const Json& bytes) {
  std::string out;
  for (const auto& b : bytes) out.push_back(static_cast<char>(b.get<int>()));
  return out;
}

// Each test gets a fresh app with one shipped voice. The voice has tokens.txt and voices.bin,
// whose sizes the refusal test spells out.
class Synthesis : public ::testing::Test {
 protected:
  void SetUp() override { make_voice(app_.shipped_voices() / kVoice, 1'000'000, true, true); }

  Json speak(const std::string& text, const std::string& voice = kVoice, double speed = 1.0) {
    return expect_ok(*app_, "synthesize", Json{{"text", text}, {"voiceId", voice}, {"speed", speed}});
  }

  // One worker, so chunks run one after another in order.
  TtsApp app_{[](TtsSettings& s) { s.processors = 4; }};
};

// The number after "#" reaches the engine as the speaker, and speeds are limited to 0.5 through 2:
// 3.0 arrives as 2 and 0.1 as 0.5. Neither is part of the cache key, so two calls with different
// speakers and speeds create one engine.
TEST_F(Synthesis, AnswersTheWavOfTheEnginesSamplesAndReusesTheEngineUntilTheVoiceIsDeleted) {
  const std::string wav = wav_of(speak("1s", std::string(kVoice) + "#3", 3.0));
  EXPECT_EQ(wav, encode_wav(testing::fake_samples("1s"), 24'000));
  speak("0.5s", std::string(kVoice) + "#1", 0.1);
  EXPECT_EQ(app_.engine().created.load(), 1);
  EXPECT_EQ(app_.engine().speakers, (std::vector<std::int32_t>{3, 1}));
  EXPECT_EQ(app_.engine().speeds, (std::vector<float>{2.0f, 0.5f}));

  // Deleting drops the cached engine but leaves the shipped files, so the next call succeeds and
  // has to create a second engine.
  EXPECT_EQ(expect_ok(*app_, "delete_voice", Json{{"voiceId", kVoice}}), Json(nullptr));
  speak("0.5s");
  EXPECT_EQ(app_.engine().created.load(), 2);
}

TEST_F(Synthesis, EngineAnswersThatAreNotAudioFailWithTheirOwnTexts) {
  struct Case {
    std::string text;
    std::string error;  // empty: a 44-byte file
  };
  // The explicit length of 3 keeps the NUL inside the string; a plain literal would end at "a".
  const std::vector<Case> cases = {
      {"", ""},
      {"none", "synthesis returned no audio"},
      {"rate:0", "engine returned non-positive sample rate 0"},
      {"rate:-5", "engine returned non-positive sample rate -5"},
      {std::string("a\0b", 3), "synthesis thread panicked: the text holds a NUL character"},
  };
  for (const auto& c : cases) {
    const auto out = call_command(*app_, "synthesize", Json{{"text", c.text}, {"voiceId", kVoice}, {"speed", 1}});
    if (c.error.empty()) {
      ASSERT_EQ(out.kind, core::Outcome::Kind::Ok) << out.value.dump();
      EXPECT_EQ(wav_of(out.value).size(), 44u);
    } else {
      EXPECT_EQ(out.value, Json(c.error)) << c.text;
    }
  }
}

// The second call still lacks the espeak folder but names the model, so the model is looked for
// first. The "#2" is cut off before the path is built, and neither call gets as far as the
// factory.
TEST_F(Synthesis, MissingFilesAndAMissingEspeakFolderAreNamed) {
  const fs::path espeak = app_.resources() / "espeak-ng-data";
  fs::remove_all(espeak);
  EXPECT_EQ(expect_error(*app_, "synthesize", Json{{"text", "1s"}, {"voiceId", kVoice}, {"speed", 1}}),
            "espeak-ng-data directory missing at " + espeak.string() + " (app resources incomplete; reinstall the app)");
  EXPECT_EQ(expect_error(*app_, "synthesize", Json{{"text", "1s"}, {"voiceId", "nobody#2"}, {"speed", 1}}),
            "voice 'nobody': model not found at " + (app_.shipped_voices() / "nobody/nobody.onnx").string());
  EXPECT_EQ(app_.engine().created.load(), 0);
}

TEST_F(Synthesis, AnEngineThatRefusesItsFilesIsReportedWithEachFilesStateAndNotCached) {
  // A null synthesizer stands for an engine that could not load its files. The sizes in the
  // message are those make_voice writes: 1,000,000 for the model, 4 for "a 1\n" and 3 for "spk".
  app_.state().factory = [](const EngineConfig&) -> EngineOutcome { return std::shared_ptr<Synthesizer>(); };
  const fs::path folder = app_.shipped_voices() / kVoice;
  const std::string expected = "failed to create sherpa-onnx OfflineTts engine (family: kitten; model: " +
                               (folder / "kitten-test.onnx").string() + " [1000000 bytes]; tokens: " +
                               (folder / "tokens.txt").string() + " [4 bytes]; voices.bin: " +
                               (folder / "voices.bin").string() + " [3 bytes]; espeak-ng-data: " +
                               (app_.resources() / "espeak-ng-data").string() + " [present])";
  EXPECT_EQ(expect_error(*app_, "synthesize", Json{{"text", "1s"}, {"voiceId", kVoice}, {"speed", 1}}), expected);
  // An empty cache means the next call tries to create the engine again instead of meeting the
  // failed one.
  EXPECT_EQ(app_.state().engines.with([](auto& m) { return m.size(); }), 0u);
}

TEST_F(Synthesis, APoisonedCacheIsReported) {
  app_.state().engines.poison();
  EXPECT_EQ(expect_error(*app_, "synthesize", Json{{"text", "1s"}, {"voiceId", kVoice}, {"speed", 1}}),
            "tts engine cache poisoned");
}

// ---- Export ----------------------------------------------------------------------------------

class Export : public Synthesis {
 protected:
  // Returns the raw outcome instead of demanding success, since the tests below also look at
  // errors and at the null of a cancelled export.
  core::Outcome run(const std::vector<std::string>& chunks, const std::string& path) {
    return call_command(*app_, "export_audio",
                        Json{{"chunks", chunks}, {"voiceId", kVoice}, {"speed", 1}, {"path", path}});
  }
  std::string out(const std::string& name) const { return (app_.home().home() / name).string(); }

  std::vector<Json> progress() {
    std::vector<Json> out;
    for (const auto& e : app_.sink().events()) {
      if (e.name == "audio-export-progress") out.push_back(e.payload);
    }
    return out;
  }
};

// The quarter is rounded down but counts as at least one: 7 processors give 1 worker and 0 also
// give 1. The chunk count then caps it, so 3 chunks on 16 processors get 3 workers, and no chunks
// get none.
TEST(ExportPool, UsesAQuarterOfTheProcessorsButNeverMoreWorkersThanChunks) {
  struct Case {
    std::size_t chunks;
    unsigned processors;
    unsigned workers;
  };
  for (const auto& c : std::vector<Case>{{3, 8, 2}, {3, 16, 3}, {10, 16, 4}, {10, 7, 1}, {10, 0, 1}, {0, 16, 0}, {1, 64, 1}}) {
    EXPECT_EQ(export_worker_count(c.chunks, c.processors), c.workers) << c.chunks << " " << c.processors;
  }
}

// A path ending in .mp3 has that extension replaced, while any other path gets .wav appended,
// which is why "talk.mp3.wav" becomes "talk.mp3.wav.wav".
TEST(ExportPaths, MpThreeIsTheLastExtensionInAnyCaseAndItsFallbackIsBesideIt) {
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"/a/Talk.MP3", true, "/a/Talk.wav"},
      {"/a/talk.mp3", true, "/a/talk.wav"},
      {"/a/talk.mp3.wav", false, "/a/talk.mp3.wav.wav"},
      {"/a/talk.Mp3", true, "/a/talk.wav"},
      {"/a/talk", false, "/a/talk.wav"},
      {"/a/ÉTÉ.MP3", true, "/a/ÉTÉ.wav"},
  };
  for (const auto& [path, mp3, fallback] : cases) {
    EXPECT_EQ(is_mp3_path(path), mp3) << path;
    EXPECT_EQ(wav_fallback_path(path), fallback) << path;
  }
}

TEST_F(Export, JoinsChunksInOrderWithAGapAndReportsEachChunk) {
  const std::string path = out("talk.wav");
  const auto result = run({"1s", "2s", "1s"}, path);
  ASSERT_EQ(result.value, Json(path));
  const std::string wav = read_file(path);
  // Four seconds at 24,000 samples plus two gaps of 4,320 (180 ms each) make 104,640 samples of
  // two bytes.
  ASSERT_EQ(wav.size(), 44u + 209'280u);  // 104,640 samples
  std::vector<float> expected = testing::fake_samples("1s");
  expected.insert(expected.end(), 4'320, 0.0f);
  const auto two = testing::fake_samples("2s");
  expected.insert(expected.end(), two.begin(), two.end());
  expected.insert(expected.end(), 4'320, 0.0f);
  const auto one = testing::fake_samples("1s");
  expected.insert(expected.end(), one.begin(), one.end());
  EXPECT_EQ(wav, encode_wav(expected, 24'000));

  // A multiset checks that each count was reported once without relying on the order in which the
  // events arrive.
  std::multiset<int> done;
  for (const auto& e : progress()) {
    EXPECT_EQ(e["total"], 3);
    done.insert(e["done"].get<int>());
  }
  EXPECT_EQ(done, (std::multiset<int>{1, 2, 3}));
}

// The gap belongs to the join and not to the chunk's sound, so the file holds 24,000 + 4,320
// samples although the second chunk adds none.
TEST_F(Export, AnEmptyChunkAfterTheFirstStillGetsItsGap) {
  const std::string path = out("gap.wav");
  ASSERT_EQ(run({"1s", ""}, path).value, Json(path));
  EXPECT_EQ(read_file(path).size(), 44u + 2u * (24'000u + 4'320u));
}

// Each "hold:N" chunk waits until N generations overlap, so too few workers leave the peak below N
// and too many push it above. With 16 processors the quarter would be 4, but three chunks cap it
// at 3.
TEST(ExportWorkers, ThreeChunksOnEightProcessorsRunOnTwoThreads) {
  for (const auto& [processors, workers] : std::vector<std::pair<unsigned, int>>{{8, 2}, {16, 3}}) {
    TtsApp app([processors](TtsSettings& s) { s.processors = processors; });
    make_voice(app.shipped_voices() / kVoice);
    const std::string path = (app.home().home() / "w.wav").string();
    const std::string hold = "hold:" + std::to_string(workers);
    const auto result = call_command(*app, "export_audio",
                                     Json{{"chunks", {hold, hold, hold}}, {"voiceId", kVoice}, {"speed", 1}, {"path", path}});
    ASSERT_EQ(result.value, Json(path));
    EXPECT_EQ(app.engine().max_active.load(), workers) << processors;
  }
}

TEST_F(Export, TheFirstFailedChunkInOrderIsReportedEvenWhenALaterOneFailedFirst) {
  // Needs two workers: with one, the second chunk would wait for a gate that only the third opens.
  // Here one worker waits in chunk two while the other finishes "1s", then runs "gate-open" and
  // fails first.
  TtsApp app([](TtsSettings& s) { s.processors = 8; });
  make_voice(app.shipped_voices() / kVoice);
  const std::string path = (app.home().home() / "f.wav").string();
  const auto result = call_command(
      *app, "export_audio",
      Json{{"chunks", {"1s", "after-gate:none", "gate-open"}}, {"voiceId", kVoice}, {"speed", 1}, {"path", path}});
  // The text is that of chunk two; chunk three's error would name the sample rate -1.
  EXPECT_EQ(result.value, Json("synthesis returned no audio"));
  EXPECT_FALSE(fs::exists(path));
  int last = 0;
  for (const auto& e : app.sink().events()) last = std::max(last, e.payload["done"].get<int>());
  // Failed chunks count as done too, so progress still reaches 3.
  EXPECT_EQ(last, 3);
}

// With one worker, the first chunk is held at the gate while the cancel arrives. It then finishes
// and reports its progress, and the other three are not reported. The answer is null, not an
// error.
TEST_F(Export, CancelStopsBetweenChunksWritesNothingAndTheNextExportRuns) {
  const std::string path = out("c.wav");
  vellumly::testing::write_file(path, "old");
  auto pending = std::async(std::launch::async, [&] { return run({"gate", "1s", "1s", "1s"}, path); });
  // Without this wait the cancel could come before the export has started.
  app_.engine().wait_entered();
  EXPECT_EQ(expect_ok(*app_, "cancel_audio_export"), Json(nullptr));
  app_.engine().release();
  const auto result = pending.get();
  EXPECT_EQ(result.value, Json(nullptr));
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(progress().size(), 1u);

  // The same path exports normally afterwards, so the earlier cancel does not carry over.
  ASSERT_EQ(run({"1s"}, path).value, Json(path));
  EXPECT_EQ(read_file(path).size(), 44u + 48'000u);
}

// The prefix differs from that of synthesize, which says "synthesis thread panicked" for the same
// text.
TEST_F(Export, ChunksHoldingANulEndTheExportAsAFailedThread) {
  const auto result = run({"1s", std::string("a\0b", 3)}, out("n.wav"));
  EXPECT_EQ(result.value, Json("audio export thread panicked: the text holds a NUL character"));
}

TEST_F(Export, NoChunksWriteAnEmptyWavAndForMpThreeItsFallback) {
  const std::string wav = out("empty.wav");
  EXPECT_EQ(run({}, wav).value, Json(wav));
  EXPECT_EQ(read_file(wav).size(), 44u);
  const std::string mp3 = out("Empty.MP3");
  // The answer is the path actually written, which differs from the one asked for. With no chunk
  // to give a sample rate, the header carries 0.
  EXPECT_EQ(run({}, mp3).value, Json(out("Empty.wav")));
  EXPECT_FALSE(fs::exists(mp3));
  EXPECT_EQ(read_file(out("Empty.wav")), encode_wav({}, 0));
}

TEST_F(Export, WriteFailuresAreReportedAndLeaveNoHalfFile) {
  // The path holds a NUL after "a.wav". It has to be refused as a whole, because a C call would
  // stop at the NUL and write "a.wav" instead.
  EXPECT_EQ(run({"1s"}, out("a.wav") + std::string("\0b.wav", 6)).value,
            Json("could not write audio file: Invalid argument (os error 22)"));
  EXPECT_FALSE(fs::exists(out("a.wav")));
  const std::string missing = out("no/such/folder/x.wav");
  EXPECT_EQ(run({"1s"}, missing).value, Json("could not write audio file: No such file or directory (os error 2)"));
  // A folder in the way: the old entry stays as it was and no temporary file is left beside it.
  const fs::path folder = app_.home().home() / "taken.wav";
  // The inner folder shows afterwards that the export did not replace or empty the one in its way.
  fs::create_directories(folder / "inside");
  const auto result = run({"1s"}, folder.string());
  EXPECT_EQ(result.kind, core::Outcome::Kind::Error);
  EXPECT_TRUE(result.value.get<std::string>().starts_with("could not write audio file: ")) << result.value.dump();
  EXPECT_TRUE(fs::exists(folder / "inside"));
  for (const auto& e : fs::directory_iterator(app_.home().home())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
  }
}

// Without a rewritten LAME tag a decoder keeps LAME's encoder delay (576 samples), the decoder's
// own (529) and the padding of the last frame (under 1,152): never fewer samples than went in,
// and less than two frames more.
TEST_F(Export, MpThreeFilesDecodeToTheInputsLength) {
  for (const std::string name : {"talk.MP3", "talk.mp3"}) {
    const std::string path = out(name);
    ASSERT_EQ(run({"1s", "2s", "0.5s"}, path).value, Json(path));
    const std::string bytes = read_file(path);
    ASSERT_GT(bytes.size(), 1000u);
    // Rules out a WAV written under the .mp3 name, which would otherwise pass as audio.
    EXPECT_NE(bytes.substr(0, 4), "RIFF");
    const std::string decoded = (app_.home().root() / "decoded.wav").string();
    const std::string cmd = "mpg123 -q -w " + decoded + " " + path + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string wav = read_file(decoded);
    // Assumes the decoder's header is 44 bytes and its samples are 16-bit mono.
    const std::size_t samples = (wav.size() - 44) / 2;
    // 3.5 s of speech and two gaps: 72,000 + 12,000 + 8,640 = 92,640 samples.
    const std::size_t expected = 24'000 * 3 + 12'000 + 2 * 4'320;
    EXPECT_GE(samples, expected) << name;
    EXPECT_LT(samples, expected + 2 * 1'152) << name;
  }
  // ".mp3.wav" is a WAV file.
  const std::string wav_path = out("talk.mp3.wav");
  ASSERT_EQ(run({"1s"}, wav_path).value, Json(wav_path));
  EXPECT_EQ(read_file(wav_path).substr(0, 4), "RIFF");
}

// The same samples are accepted at 24,000, so the refusal comes from the rate of 0. Only the "mp3
// " prefix is fixed, not the rest of the text.
TEST(Mp3, LameRefusalsCarryTheirTexts) {
  const std::vector<float> one(100, 0.1f);
  auto refused = encode_mp3(one, 0);
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_TRUE(std::get<std::string>(refused).starts_with("mp3 ")) << std::get<std::string>(refused);
  EXPECT_TRUE(std::holds_alternative<Mp3Bytes>(encode_mp3(one, 24'000)));
}

}  // namespace
}  // namespace vellumly::tts
