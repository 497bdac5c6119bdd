// Voice ids, where a voice's files are found, the speed rule and the WAV bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "support/commands.hpp"
#include "tts/fixtures.hpp"
#include "tts/voice.hpp"
#include "tts/wav.hpp"

namespace vellumly::tts {
namespace {

namespace fs = std::filesystem;
using testing::make_voice;
using testing::TtsApp;
using vellumly::testing::write_file;

// Pins how a voice id becomes files on disk and how float samples become WAV bytes. The id splits
// into a folder name and a speaker number, the name is looked up among the downloaded and then the
// shipped voices, and the audio is encoded behind a 44-byte header. The id, file and speed tests
// each walk a table of inputs and expected results, and the file rows share one set of folders
// built beforehand.
TEST(VoiceId, SplitsTheFolderNameFromASpeakerOnlyWhenTheRestIsA32BitNumber) {
  struct Case {
    std::string id;
    std::string name;
    std::int32_t speaker;
  };
  // A suffix that does not parse leaves the whole id as the name, with speaker 0. 2147483648 is
  // one past the 32-bit maximum, so that id stays whole; x#1#2 does too, which rules out splitting
  // at the last # into x#1 and 2.
  const std::vector<Case> cases = {
      {"kitten-nano-en-v0_8-int8", "kitten-nano-en-v0_8-int8", 0},
      {"x#3", "x", 3},
      {"x#-2", "x", -2},
      {"x#+7", "x", 7},
      {"x#2147483647", "x", 2147483647},
      {"x#-2147483648", "x", -2147483647 - 1},
      {"x#2147483648", "x#2147483648", 0},
      {"x#a", "x#a", 0},
      {"x#", "x#", 0},
      {"x#+", "x#+", 0},
      {"x#1#2", "x#1#2", 0},
      {"x# 1", "x# 1", 0},
      {"#4", "", 4},
  };
  for (const auto& c : cases) {
    const auto [name, speaker] = parse_voice_id(c.id);
    EXPECT_EQ(name, c.name) << c.id;
    EXPECT_EQ(speaker, c.speaker) << c.id;
  }
}

TEST(VoiceFiles, ADownloadedModelWinsAndEveryFaultNamesTheFolderItWasLookedFor) {
  TtsApp app;
  const TtsPaths paths = resolve_tts_paths(*app);
  const fs::path data = app.data_voices();
  const fs::path shipped = app.shipped_voices();
  make_voice(shipped / "both", 1'000'000, true, true);
  make_voice(data / "both", 1'000'000, false);  // downloaded, but its token table is missing
  // One byte less than the next voice, which is accepted, so the pair fixes the truncation limit
  // exactly.
  make_voice(shipped / "small", 999'999);
  make_voice(shipped / "exact", 1'000'000);
  make_voice(data / "dl", 2'000'000);
  fs::create_directories(data / "folder-only");

  struct Case {
    std::string name;
    std::string error;  // empty: resolves to `model`
    fs::path model = {};
  };
  // A downloaded model that is found settles the folder: both fails on its missing token table and
  // does not fall back to the complete shipped copy. A downloaded folder without a model does not
  // count, so folder-only reports the shipped path.
  const std::vector<Case> cases = {
      {"both", "voice 'both': tokens.txt not found at " + (data / "both/tokens.txt").string()},
      {"small", "voice 'small': model at " + (shipped / "small/small.onnx").string() +
                    " looks truncated (999999 bytes); delete the voice and re-download"},
      {"exact", "", shipped / "exact/exact.onnx"},
      {"dl", "", data / "dl/dl.onnx"},
      {"folder-only", "voice 'folder-only': model not found at " + (shipped / "folder-only/folder-only.onnx").string()},
      {"v#x", "voice 'v#x': model not found at " + (shipped / "v#x/v#x.onnx").string()},
      {"..", "voice '..': model not found at " + (shipped / "../...onnx").string()},
      {"a/b", "voice 'a/b': model not found at " + (shipped / "a/b/a/b.onnx").string()},
      {"a\\b", "voice 'a\\b': model not found at " + (shipped / "a\\b/a\\b.onnx").string()},
      {"", "voice '': model not found at " + (shipped / "" / ".onnx").string()},
  };
  for (const auto& c : cases) {
    try {
      const VoiceFiles files = resolve_voice_files(c.name, paths);
      // Reached when nothing was thrown, so a row that expects an error fails here. A row that
      // expects a model but throws fails in the catch, against its empty error text.
      EXPECT_TRUE(c.error.empty()) << c.name;
      EXPECT_EQ(files.model, c.model) << c.name;
      EXPECT_FALSE(files.voices) << c.name;
    } catch (const common::UserError& e) {
      EXPECT_EQ(e.what(), c.error) << c.name;
    }
  }
  // The speaker file is used when present.
  fs::remove_all(data / "both");
  EXPECT_EQ(resolve_voice_files("both", paths).voices, shipped / "both/voices.bin");
}

TEST(VoiceSpeed, IsLimitedToHalfAndDoubleAndNonsenseMeansNormal) {
  const float inf = std::numeric_limits<float>::infinity();
  // Infinity becomes 1 like NaN and zero, not the nearer limit, while a finite -1 is clamped to
  // 0.5.
  const std::vector<std::pair<float, float>> cases = {
      {3.0f, 2.0f}, {2.0f, 2.0f}, {0.1f, 0.5f}, {-1.0f, 0.5f}, {0.0f, 1.0f}, {-0.0f, 1.0f},
      {std::nanf(""), 1.0f}, {inf, 1.0f}, {-inf, 1.0f}, {1.25f, 1.25f}};
  for (const auto& [given, used] : cases) EXPECT_EQ(effective_speed(given), used) << given;
}

std::uint32_t u32_at(const std::string& b, std::size_t at) {
  // Little-endian. The casts to unsigned stop bytes from 0x80 up being sign-extended, and the top
  // byte is widened before the shift so that it cannot overflow int.
  return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8 |
         static_cast<std::uint8_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}

TEST(Wav, SamplesAreClippedAndTruncatedAndTheHeaderCarriesTheRate) {
  const std::vector<float> samples = {1.5f, -1.5f, 0.5f, std::nanf(""), -0.5f, 0.0f};
  const std::string wav = encode_wav(samples, 24'000);
  ASSERT_EQ(wav.size(), 44u + 12u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first 8 bytes of the file: 56 - 8 = 48.
  EXPECT_EQ(u32_at(wav, 4), 36u + 12u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(wav, 16), 16u);
  EXPECT_EQ(u32_at(wav, 24), 24'000u);
  EXPECT_EQ(u32_at(wav, 28), 48'000u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32_at(wav, 40), 12u);
  // Samples are clipped to 1 and scaled by 32767, so 1.5 gives 32767 and -1.5 gives -32767. 0.5
  // gives 16383.5, cut toward zero to 16383, and NaN becomes silence.
  const std::vector<std::int16_t> expected = {32767, -32767, 16383, 0, -16383, 0};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(wav[44 + 2 * i]) |
                                             static_cast<std::uint8_t>(wav[45 + 2 * i]) << 8);
    EXPECT_EQ(v, expected[i]) << i;
  }
  EXPECT_EQ(encode_wav({}, 0).size(), 44u);

  // Python's own reader takes it as 16-bit mono at 24 kHz with the same frames.
  vellumly::testing::TempHome home;
  const fs::path file = home.root() / "t.wav";
  write_file(file, wav);
  const std::string cmd = "python3 -c \"import wave,sys; w=wave.open(sys.argv[1]); "
                          "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), "
                          "list(w.readframes(6)))\" " + file.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  ::pclose(p);
  EXPECT_EQ(std::string(line),
            "1 2 24000 6 [255, 127, 1, 128, 255, 63, 0, 0, 1, 192, 0, 0]\n");
}

TEST(Wav, AudioPastTheHeadersSizeFieldsDoesNotFit) {
  EXPECT_TRUE(wav_fits(0));
  EXPECT_TRUE(wav_fits(2'147'483'629));  // 36 + 2n is exactly 2^32 - 2
  EXPECT_FALSE(wav_fits(2'147'483'630));
  // Twice this count is 2^32, which would wrap to 0 in 32-bit arithmetic and seem to fit.
  EXPECT_FALSE(wav_fits(std::uint64_t{1} << 31));
}

}  // namespace
}  // namespace vellumly::tts
