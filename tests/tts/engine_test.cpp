// The real sherpa-onnx library, loaded from the build's "lib" folder, on the roads that need no
// voice model: a model it cannot read is reported with every file's state, nothing is cached,
// and the program goes on.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/commands.hpp"
#include "tts/fixtures.hpp"

namespace vellumly::tts {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::make_voice;
using testing::TtsApp;
using vellumly::testing::expect_error;
using vellumly::testing::expect_ok;

bool sherpa_built() { return fs::exists(fs::path(VELLUMLY_BUILD_DIR) / "lib/libsherpa-onnx-c-api.so"); }

// The app's resource folder takes the build's library and espeak-ng data.
void use_built_library(TtsApp& app) {
  fs::create_directory_symlink(fs::path(VELLUMLY_BUILD_DIR) / "lib", app.resources().parent_path() / "lib");
  fs::remove(app.resources() / "espeak-ng-data");
  fs::create_directory_symlink(fs::path(VELLUMLY_BUILD_DIR) / "resources/espeak-ng-data", app.resources() / "espeak-ng-data");
}

// A tiny downloaded voice made with Debian's python3-onnx (`fault` spoils one part of it).
bool make_tiny_voice(TtsApp& app, const std::string& name, const std::string& fault = "") {
  const std::string cmd = "/usr/bin/python3 " + std::string(VELLUMLY_TESTS_DIR) + "/tts/make_tiny_kitten.py " +
                          (app.data_voices() / name).string() + " " + name + " " + fault;
  return std::system(cmd.c_str()) == 0;
}

TEST(SherpaEngine, AJunkModelIsRefusedWithEachFilesStateAndTheProgramGoesOn) {
  ASSERT_TRUE(sherpa_built()) << "run scripts/setup: the sherpa-onnx package is missing";
  TtsApp app(nullptr, /*fake_engine=*/false);
  use_built_library(app);

  const std::string name = "kitten-junk";
  const fs::path folder = app.data_voices() / name;
  make_voice(folder, 1'000'000, true, true);
  const std::string expected = "failed to create sherpa-onnx OfflineTts engine (family: kitten; model: " +
                               (folder / (name + ".onnx")).string() + " [1000000 bytes]; tokens: " +
                               (folder / "tokens.txt").string() + " [4 bytes]; voices.bin: " +
                               (folder / "voices.bin").string() + " [3 bytes]; espeak-ng-data: " +
                               (app.resources() / "espeak-ng-data").string() + " [present])";
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(expect_error(*app, "synthesize", Json{{"text", "Hello."}, {"voiceId", name + "#1"}, {"speed", 1}}), expected);
  }
  EXPECT_EQ(app.state().engines.with([](auto& m) { return m.size(); }), 0u);
  const std::string path = (app.home().home() / "out.wav").string();
  EXPECT_EQ(expect_error(*app, "export_audio", Json{{"chunks", {"a", "b"}}, {"voiceId", name}, {"speed", 1}, {"path", path}}),
            expected);
  EXPECT_EQ(expect_ok(*app, "delete_voice", Json{{"voiceId", name}}), Json(nullptr));
  EXPECT_FALSE(fs::exists(folder));
}

// A tiny model made here with Debian's python3-onnx, which the real engine loads and speaks
// with through espeak-ng's phonemes: the whole road from text to a WAV file and an MP3 export.
TEST(SherpaEngine, ATinyGeneratedVoiceSpeaksEndToEnd) {
  ASSERT_TRUE(sherpa_built()) << "run scripts/setup: the sherpa-onnx package is missing";
  TtsApp app([](TtsSettings& s) { s.processors = 8; }, /*fake_engine=*/false);
  use_built_library(app);
  const std::string name = "kitten-tiny";
  ASSERT_TRUE(make_tiny_voice(app, name));

  std::string wav;
  for (const auto& b : expect_ok(*app, "synthesize", Json{{"text", "Hello world."}, {"voiceId", name}, {"speed", 1}})) {
    wav.push_back(static_cast<char>(b.get<int>()));
  }
  ASSERT_GT(wav.size(), 44u + 2u * 600u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(static_cast<std::uint8_t>(wav[24]) | static_cast<std::uint8_t>(wav[25]) << 8, 24'000);
  EXPECT_EQ(app.state().engines.with([](auto& m) { return m.size(); }), 1u);

  const std::string path = (app.home().home() / "hello.mp3").string();
  EXPECT_EQ(expect_ok(*app, "export_audio",
                      Json{{"chunks", {"Hello.", "Good morning.", "Bye."}}, {"voiceId", name}, {"speed", 1.5}, {"path", path}}),
            Json(path));
  EXPECT_GT(fs::file_size(path), 1000u);
}

// The library ends the whole process over these instead of failing; each is refused like any
// voice the engine cannot load, and a sound voice still speaks afterwards.
TEST(SherpaEngine, VoicesTheLibraryWouldDieOnAreRefusedAndTheProgramGoesOn) {
  ASSERT_TRUE(sherpa_built()) << "run scripts/setup: the sherpa-onnx package is missing";
  TtsApp app(nullptr, /*fake_engine=*/false);
  use_built_library(app);
  for (const std::string fault :
       {"no-sample-rate", "no-model-type", "espeak-0", "style-3d", "short-voices", "bad-tokens", "dup-tokens"}) {
    const std::string name = "kitten-" + fault;
    ASSERT_TRUE(make_tiny_voice(app, name, fault)) << fault;
    const auto error = expect_error(*app, "synthesize", Json{{"text", "Hi."}, {"voiceId", name}, {"speed", 1}});
    EXPECT_TRUE(error.starts_with("failed to create sherpa-onnx OfflineTts engine (family: kitten; model: ")) << fault << ": " << error;
  }
  ASSERT_TRUE(make_tiny_voice(app, "kitten-sound"));
  EXPECT_GT(expect_ok(*app, "synthesize", Json{{"text", "Hi."}, {"voiceId", "kitten-sound"}, {"speed", 1}}).size(), 44u);
}

}  // namespace
}  // namespace vellumly::tts
