// The spoken words on their way to the page: offsets the page can use (UTF-16), times in
// milliseconds, and, with the real eSpeak NG voice, every word of the text in order, delivered
// before the audio.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "support/commands.hpp"
#include "support/recording_page.hpp"
#include "tts/fixtures.hpp"
#include "tts/word_marks.hpp"

namespace vellumly::tts {
namespace {

namespace fs = std::filesystem;
using core::Json;

// UTF-8 to UTF-16, as the page holds its text.
std::u16string utf16(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length. Nothing is validated, so the input must be
    // well-formed UTF-8; a sequence cut short would read past the end.
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Strips the length bits from the lead byte: for n = 3 the mask is 0x7F >> 3 = 0x0F, which
    // leaves four payload bits.
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    // Code points past 0xFFFF take two units. U+1F600 less 0x10000 is 0xF600, which splits into
    // 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

TEST(PageWords, CountInUtf16AndMillisecondsAndDropWhatThePageCannotFollow) {
  // "Größe 😀 ok": ö and ß are 2 bytes and 1 unit, the emoji 4 bytes and 2 units.
  const std::string text = "Gr\xC3\xB6\xC3\x9F" "e \xF0\x9F\x98\x80 ok";
  struct Case {
    const char* what;
    // Byte offset, byte length and sample position of a word.
    std::vector<WordMark> marks;
    // Start and end in UTF-16 units, then milliseconds.
    std::vector<std::array<std::int64_t, 3>> expected;
  };
  // At 22,050 samples per second, position 11,025 is 500 ms. The text is 15 bytes long, so the
  // mark {13, 9} would end at 22 and is dropped. A dropped mark does not stop the later ones:
  // after the one that goes back in time, the word at 2000 ms still comes through.
  const std::vector<Case> cases = {
      {"words after multi-byte letters and a surrogate pair",
       {{0, 7, 0}, {8, 4, 11'025}, {13, 2, 22'050}},
       {{0, 5, 0}, {6, 8, 500}, {9, 11, 1000}}},
      {"a mark past the text or of no length is left out", {{0, 7, 0}, {13, 9, 100}, {8, 0, 200}}, {{0, 5, 0}}},
      {"a mark that goes back in time is left out", {{0, 7, 22'050}, {8, 4, 0}, {13, 2, 44'100}}, {{0, 5, 1000}, {9, 11, 2000}}},
  };
  for (const auto& c : cases) {
    std::vector<std::array<std::int64_t, 3>> got;
    for (const auto& w : page_words(text, c.marks, 22'050)) {
      got.push_back({static_cast<std::int64_t>(w.start), static_cast<std::int64_t>(w.end), w.ms});
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
  // A sample rate of zero yields no words instead of a division by zero.
  EXPECT_TRUE(page_words(text, {{0, 7, 0}}, 0).empty());
}

// Runs the app with the real engine, so these tests need the eSpeak NG data from the build
// directory, linked into the app's own resources.
class SpokenWords : public ::testing::Test {
 protected:
  SpokenWords() : app_([](TtsSettings&) {}, /*fake_engine=*/false) {
    // The link cannot be created while something else has that name, so the existing entry goes
    // first.
    fs::remove(app_.resources() / "espeak-ng-data");
    fs::create_directory_symlink(fs::path(VELLUMLY_BUILD_DIR) / "resources/espeak-ng-data",
                                 app_.resources() / "espeak-ng-data");
  }
  testing::TtsApp app_;
};

TEST_F(SpokenWords, ReachThePageInOrderCoveringTheTextBeforeTheAudio) {
  struct Case {
    std::string voice;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"espeak-ng", "Morning light came through the window, slowly. We read the letters one by one!"},
      {"espeak-ng:de", "Größere Übungen führen zu schönen Ergebnissen."},
  };
  for (const auto& c : cases) {
    auto page = std::make_shared<vellumly::testing::RecordingPage>();
    const Json args = {{"text", c.text}, {"voiceId", c.voice}, {"speed", 1}, {"onWords", "__CHANNEL__:7"}};
    const core::Outcome out = vellumly::testing::call_command_on_page(*app_, "synthesize", args, page);
    ASSERT_EQ(out.kind, core::Outcome::Kind::Ok) << out.value.dump();
    // The answer is the WAV file, as without the channel.
    ASSERT_TRUE(out.value.is_array());
    // The answer is an array with one element per byte: less the 44-byte header, two bytes per
    // sample.
    const double seconds = static_cast<double>(out.value.size() - 44) / 2 / 22'050;

    const auto messages = page->messages();
    ASSERT_EQ(messages.size(), 1u) << c.voice;
    const std::u16string text = utf16(c.text);
    std::vector<std::u16string> spoken;
    // Starts below zero so that a first word at 0 ms passes the strict comparison.
    std::int64_t last_ms = -1;
    std::size_t last_end = 0;
    for (const auto& w : messages[0].at("words")) {
      const auto start = w.at(0).get<std::size_t>(), end = w.at(1).get<std::size_t>();
      const auto ms = w.at(2).get<std::int64_t>();
      // Stops the test before an offset beyond the text is used to cut out a word.
      ASSERT_LE(end, text.size());
      // Words may touch but not overlap, whereas their times must strictly increase.
      EXPECT_GE(start, last_end) << c.voice;
      EXPECT_GT(ms, last_ms) << c.voice;
      last_end = end;
      last_ms = ms;
      spoken.push_back(text.substr(start, end - start));
    }
    EXPECT_LT(static_cast<double>(last_ms) / 1000, seconds) << c.voice;

    // The expected words come from the text itself, split at white space with trailing punctuation
    // removed, so a word that is skipped, repeated or cut in the wrong place shows up as a
    // difference.
    std::vector<std::u16string> expected;
    std::istringstream words(c.text);
    for (std::string w; words >> w;) {
      while (!w.empty() && std::ispunct(static_cast<unsigned char>(w.back()))) w.pop_back();
      expected.push_back(utf16(w));
    }
    EXPECT_EQ(spoken, expected) << c.voice;
  }
}

TEST_F(SpokenWords, AFailedSynthesisSendsNoWords) {
  auto page = std::make_shared<vellumly::testing::RecordingPage>();
  const Json args = {{"text", "Hi."}, {"voiceId", "espeak-ng:qq-nowhere"}, {"speed", 1}, {"onWords", "__CHANNEL__:7"}};
  const core::Outcome out = vellumly::testing::call_command_on_page(*app_, "synthesize", args, page);
  EXPECT_EQ(out.kind, core::Outcome::Kind::Error);
  // The page must not be told of words whose audio will not come, so the error has to leave the
  // channel silent.
  EXPECT_EQ(page->count(), 0u);
}

}  // namespace
}  // namespace vellumly::tts
