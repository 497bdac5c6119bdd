// The built-in eSpeak NG voice: real speech through the same commands as every voice, its row in
// the installed list while the fallback voice's files are absent, and its refusal to be deleted.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/file_io.hpp"
#include "support/commands.hpp"
#include "tts/constants.hpp"
#include "tts/export.hpp"
#include "tts/fixtures.hpp"
#include "tts/voice.hpp"

namespace vellumly::tts {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::catalog_entry;
using testing::make_voice;
using testing::TtsApp;
using vellumly::testing::expect_error;
using vellumly::testing::expect_ok;

constexpr const char* kFallback = "kitten-nano-en-v0_8-int8";
// One MP3 frame of LAME's output.
constexpr long kMp3FrameSamples = 1152;

// The app's resource folder takes the build's espeak-ng data (the fixture's own folder is empty).
void use_built_espeak_data(TtsApp& app) {
  fs::remove(app.resources() / "espeak-ng-data");
  fs::create_directory_symlink(fs::path(VELLUMLY_BUILD_DIR) / "resources/espeak-ng-data",
                               app.resources() / "espeak-ng-data");
}

struct Pcm {
  int rate = 0;
  std::vector<std::int16_t> samples;
  double seconds() const { return rate ? static_cast<double>(samples.size()) / rate : 0; }
  double rms() const {
    double sum = 0;
    for (auto s : samples) sum += static_cast<double>(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / samples.size()) / 32768.0;
  }
};

// A 16-bit mono WAV file of our own layout (or sox's, which may carry more chunks).
Pcm read_wav(const std::string& bytes) {
  Pcm out;
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0) return out;
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
  };
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const std::uint32_t size = u32(at + 4);
    if (id == "fmt ") out.rate = static_cast<int>(u32(at + 12));
    if (id == "data") {
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
      out.samples.resize(n);
      std::memcpy(out.samples.data(), bytes.data() + at + 8, n * 2);
      break;
    }
    at += 8 + size + (size % 2);
  }
  return out;
}

std::string wav_from_reply(const Json& reply) {
  std::string wav;
  for (const auto& b : reply) wav.push_back(static_cast<char>(b.get<int>()));
  return wav;
}

class EspeakVoice : public ::testing::Test {
 protected:
  EspeakVoice() : app_([](TtsSettings& s) { s.processors = 8; }, /*fake_engine=*/false) {
    use_built_espeak_data(app_);
  }

  Pcm speak(const std::string& text, const std::string& voice, double speed = 1) {
    return read_wav(wav_from_reply(
        expect_ok(*app_, "synthesize", Json{{"text", text}, {"voiceId", voice}, {"speed", speed}})));
  }

  TtsApp app_;
};

TEST_F(EspeakVoice, SpeaksEnglishAndGermanAsAudibleSpeechOfAPlausibleLength) {
  struct Case {
    std::string voice;
    std::string text;
    int words;
  };
  const std::vector<Case> cases = {
      {"espeak-ng", "The quick brown fox jumps over the lazy dog.", 9},
      {"espeak-ng:de", "Der schnelle braune Fuchs springt über den faulen Hund.", 9},
  };
  for (const auto& c : cases) {
    const Pcm pcm = speak(c.text, c.voice);
    EXPECT_EQ(pcm.rate, 22'050) << c.voice;
    // Between 80 and 400 words a minute, as speech goes, and well above silence.
    EXPECT_GT(pcm.seconds(), c.words * 60.0 / 400) << c.voice;
    EXPECT_LT(pcm.seconds(), c.words * 60.0 / 80) << c.voice;
    EXPECT_GT(pcm.rms(), 0.02) << c.voice;
  }
  // The language changes the sound, not only the voice name: German words spoken as English differ.
  const Pcm german = speak("Der schnelle braune Fuchs.", "espeak-ng:de");
  const Pcm english = speak("Der schnelle braune Fuchs.", "espeak-ng");
  EXPECT_NE(german.samples, english.samples);
  // Both stay cached under their own ids.
  EXPECT_EQ(app_.state().engines.with([](auto& m) { return m.size(); }), 2u);
}

TEST_F(EspeakVoice, SpeedFollowsTheSettingAndOutOfRangeSpeedsAreLimited) {
  const std::string text = "Reading aloud at another speed changes how long it takes.";
  const double normal = speak(text, "espeak-ng", 1).seconds();
  const double fast = speak(text, "espeak-ng", 2).seconds();
  const double slow = speak(text, "espeak-ng", 0.5).seconds();
  EXPECT_LT(fast, normal * 0.7);
  EXPECT_GT(slow, normal * 1.4);
  // 3 is 2 and 0.1 is 0.5, as for every voice (eSpeak NG's length wavers by a few milliseconds
  // between calls, so "the same" is within 2 %).
  const double at_three = speak(text, "espeak-ng", 3).seconds();
  const double at_tenth = speak(text, "espeak-ng", 0.1).seconds();
  EXPECT_NEAR(at_three, fast, fast * 0.02);
  EXPECT_NEAR(at_tenth, slow, slow * 0.02);
}

TEST_F(EspeakVoice, AnUnknownLanguageFailsAndAnEmptyTextGivesAShortWav) {
  EXPECT_EQ(expect_error(*app_, "synthesize", Json{{"text", "Hi."}, {"voiceId", "espeak-ng:qq-nowhere"}, {"speed", 1}}),
            "eSpeak NG has no language 'qq-nowhere'");
  // An id that only looks like the built-in voice is a voice folder name like any other.
  const std::string odd = "espeak-ng:../x";
  EXPECT_EQ(expect_error(*app_, "synthesize", Json{{"text", "Hi."}, {"voiceId", odd}, {"speed", 1}}),
            "voice '" + odd + "': model not found at " + (app_.shipped_voices() / odd / (odd + ".onnx")).string());
  // An empty text is a valid WAV of a few milliseconds at most (eSpeak NG's own end of message).
  const Pcm empty = read_wav(wav_from_reply(expect_ok(*app_, "synthesize", Json{{"text", ""}, {"voiceId", "espeak-ng"}, {"speed", 1}})));
  EXPECT_EQ(empty.rate, 22'050);
  EXPECT_LT(empty.seconds(), 0.02);
  EXPECT_EQ(expect_error(*app_, "synthesize", Json{{"text", std::string("a\0b", 3)}, {"voiceId", "espeak-ng"}, {"speed", 1}})
                .rfind("synthesis thread panicked: ", 0),
            0u);
}

// Export joins the chunks with the usual gap; the WAV and the MP3 decode (sox, mpg123) to the same
// length within one MP3 frame.
TEST_F(EspeakVoice, ExportsWavAndMp3ThatDecodeToTheSameLength) {
  const std::vector<std::string> chunks = {"First sentence of the export.", "A second one follows.", "And the last."};
  long spoken = 0;
  for (const auto& c : chunks) spoken += static_cast<long>(speak(c, "espeak-ng", 1.2).samples.size());
  const long expected = spoken + 2 * (22'050 * kChunkGapMs / 1000);
  // eSpeak NG's length of one text wavers by a few milliseconds from call to call.
  const long wobble = static_cast<long>(chunks.size()) * 22'050 * 20 / 1000;
  const auto near = [&](std::size_t got) { return std::labs(static_cast<long>(got) - expected) <= wobble; };

  const fs::path wav = app_.home().home() / "talk.wav";
  const fs::path mp3 = app_.home().home() / "talk.mp3";
  for (const auto& path : {wav, mp3}) {
    EXPECT_EQ(expect_ok(*app_, "export_audio",
                        Json{{"chunks", chunks}, {"voiceId", "espeak-ng"}, {"speed", 1.2}, {"path", path.string()}}),
              Json(path.string()));
  }
  const auto done = app_.sink().events();
  EXPECT_GE(done.size(), 6u);

  const Pcm ours = read_wav(common::read_whole_file(wav.string()));
  EXPECT_TRUE(near(ours.samples.size())) << ours.samples.size() << " against " << expected;
  EXPECT_GT(ours.rms(), 0.02);

  const fs::path from_sox = app_.home().home() / "sox.wav";
  const fs::path from_mp3 = app_.home().home() / "mp3.wav";
  ASSERT_EQ(std::system(("sox -q '" + wav.string() + "' '" + from_sox.string() + "'").c_str()), 0);
  ASSERT_EQ(std::system(("mpg123 -q -w '" + from_mp3.string() + "' '" + mp3.string() + "'").c_str()), 0);
  const Pcm sox = read_wav(common::read_whole_file(from_sox.string()));
  const Pcm decoded = read_wav(common::read_whole_file(from_mp3.string()));
  EXPECT_EQ(sox.samples.size(), ours.samples.size());
  EXPECT_EQ(decoded.rate, 22'050);
  EXPECT_TRUE(near(decoded.samples.size())) << decoded.samples.size() << " against " << expected;
  EXPECT_LE(std::labs(static_cast<long>(decoded.samples.size()) - static_cast<long>(ours.samples.size())), kMp3FrameSamples);
  EXPECT_GT(decoded.rms(), 0.02);
}

// The tag LAME keeps room for is filled in, so a player drops the encoder's delay and padding and
// the MP3 plays exactly as long as its audio.
TEST(Mp3Length, AnMp3DecodesToTheLengthOfItsAudio) {
  TtsApp app;
  const fs::path mp3 = app.home().home() / "tone.mp3";
  const fs::path wav = app.home().home() / "tone.wav";
  for (const auto& [count, rate] : std::vector<std::pair<std::size_t, int>>{{1, 24'000}, {1'151, 24'000}, {24'000, 24'000},
                                                                            {100'001, 22'050}, {48'000, 16'000}}) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f);
    auto encoded = encode_mp3(samples, rate);
    ASSERT_TRUE(std::holds_alternative<Mp3Bytes>(encoded)) << std::get<std::string>(encoded);
    vellumly::testing::write_file(mp3, std::get<Mp3Bytes>(encoded).bytes);
    ASSERT_EQ(std::system(("mpg123 -q -w '" + wav.string() + "' '" + mp3.string() + "'").c_str()), 0);
    const Pcm decoded = read_wav(common::read_whole_file(wav.string()));
    EXPECT_EQ(decoded.samples.size(), count) << count << " at " << rate;
    EXPECT_EQ(decoded.rate, rate);
  }
}

// The word marks come in text order, each on one word of the text, together every word of it,
// and their sound starts never go back.
TEST(EspeakEngine, WordMarksArriveInOrderAndCoverTheText) {
  const fs::path data = fs::path(VELLUMLY_BUILD_DIR) / "resources/espeak-ng-data";
  struct Case {
    std::string language;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"en-us", "One two three, four five. Six seven eight nine ten!"},
      {"de", "Größere Übungen führen zu schönen Ergebnissen."},
  };
  for (const auto& c : cases) {
    auto created = create_espeak_synthesizer(EngineConfig{"espeak", {}, data, c.language});
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Synthesizer>>(created)) << std::get<std::string>(created);
    auto engine = std::get<std::shared_ptr<Synthesizer>>(created);
    const auto audio = engine->generate(c.text, 1.0f, 0);
    ASSERT_TRUE(audio);

    std::vector<std::string> expected;
    std::istringstream words(c.text);
    for (std::string w; words >> w;) {
      while (!w.empty() && std::ispunct(static_cast<unsigned char>(w.back()))) w.pop_back();
      expected.push_back(w);
    }
    std::vector<std::string> marked;
    std::size_t last_offset = 0, last_sample = 0;
    for (const auto& m : audio->words) {
      ASSERT_LE(m.offset + m.length, c.text.size());
      EXPECT_GE(m.offset, last_offset);
      EXPECT_GE(m.sample, last_sample);
      EXPECT_LE(m.sample, audio->size());
      last_offset = m.offset + m.length;
      last_sample = m.sample;
      marked.push_back(c.text.substr(m.offset, m.length));
    }
    EXPECT_EQ(marked, expected) << c.language;
  }
}

TEST(EspeakVoiceIds, NameTheBuiltInVoiceAndItsLanguageOnly) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"espeak-ng", "en-us"},         {"espeak-ng:de", "de"},      {"espeak-ng:en-gb-x-rp", "en-gb-x-rp"},
      {"espeak-ng:", std::nullopt},   {"espeak-ng-x", std::nullopt}, {"espeak-ng:../x", std::nullopt},
      {"espeak-ng:-de", std::nullopt}, {"espeak", std::nullopt},    {"kitten-nano-en-v0_8-int8", std::nullopt},
      {"espeak-ng:" + std::string(40, 'a'), std::nullopt},
  };
  for (const auto& [id, language] : cases) EXPECT_EQ(espeak_language(id), language) << id;
}

// While the fallback voice's files are absent the built-in voice is the fallback row; once they
// exist (shipped or downloaded under its id) the catalogue's rows are as before and it is gone.
TEST(EspeakVoiceListing, TakesTheFallbacksPlaceOnlyWhileItsFilesAreAbsent) {
  const Json builtin = {{"id", "espeak-ng"},       {"name", "eSpeak NG (built-in)"}, {"language", "English"},
                        {"accent", "American"},    {"gender", "male"},               {"quality", "basic"},
                        {"is_fallback", true}};
  enum class Fallback { Absent, Shipped, Downloaded, Truncated };
  struct Case {
    Fallback fallback;
    bool espeak_data;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {Fallback::Absent, true, {"espeak-ng", "zed"}},
      {Fallback::Truncated, true, {"espeak-ng", "zed"}},
      {Fallback::Shipped, true, {kFallback, std::string(kFallback) + "#1", "zed"}},
      {Fallback::Downloaded, true, {kFallback, std::string(kFallback) + "#1", "zed"}},
      // Without usable espeak data there is nothing to speak with: no built-in row.
      {Fallback::Absent, false, {"zed"}},
  };
  for (const auto& c : cases) {
    TtsApp app;
    if (c.espeak_data) use_built_espeak_data(app);
    app.write_catalog("[" + catalog_entry(kFallback) + "," + catalog_entry(std::string(kFallback) + "#1") + "," +
                      catalog_entry("zed") + "]");
    make_voice(app.data_voices() / "zed");
    if (c.fallback == Fallback::Shipped) make_voice(app.shipped_voices() / kFallback);
    if (c.fallback == Fallback::Downloaded) make_voice(app.data_voices() / kFallback);
    if (c.fallback == Fallback::Truncated) make_voice(app.shipped_voices() / kFallback, 999'999);

    const Json rows = expect_ok(*app, "list_installed_voices");
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r["id"].get<std::string>());
    EXPECT_EQ(ids, c.ids) << static_cast<int>(c.fallback) << c.espeak_data;
    if (!ids.empty() && ids.front() == "espeak-ng") {
      EXPECT_EQ(rows.front(), builtin);
    }
    if (c.fallback == Fallback::Shipped) {
      EXPECT_TRUE(rows.front()["is_fallback"].get<bool>());
    }
  }
}

TEST(EspeakVoiceListing, TheBuiltInVoiceCannotBeDeleted) {
  TtsApp app;
  for (const std::string id : {"espeak-ng", "espeak-ng:de", "espeak-ng#2", kFallback}) {
    EXPECT_EQ(expect_error(*app, "delete_voice", Json{{"voiceId", id}}), "the bundled fallback voice cannot be deleted") << id;
  }
}

}  // namespace
}  // namespace vellumly::tts
