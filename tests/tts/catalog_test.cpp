// The catalogue, the installed voices and deleting a voice.
#include <gtest/gtest.h>

#include "support/commands.hpp"
#include "tts/fixtures.hpp"

namespace vellumly::tts {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::catalog_entry;
using testing::make_voice;
using testing::TtsApp;
using vellumly::testing::call_command;
using vellumly::testing::expect_error;
using vellumly::testing::expect_ok;

// Drives the voice commands through a test app whose catalogue and voice folders are made on disk.
// The catalogue supplies the rows, and the folders decide which of them count as installed. An id
// such as b#1 belongs to folder b, so several rows can share one folder, and deleting by one id
// takes the folder from them all. The voice named here is shipped with the program, is listed
// first and cannot be deleted, whatever follows its # sign.
constexpr const char* kFallback = "kitten-nano-en-v0_8-int8";

TEST(VoiceCatalog, ReadsObjectsAndArraysInFileOrderAndRefusesAFaultyFile) {
  TtsApp app;
  const std::string path = (app.resources() / "voice-catalog.json").string();
  struct Case {
    std::string text;  // none: no file
    std::string answer_or_error;
  };
  const std::string a = catalog_entry("b#1", "https://h/b.tar.bz2", 12);
  // Columns count from 1 and point at the last character read when the fault was found. In the row
  // without a url, column 87 is the closing brace, since only there is the field known to be
  // missing; in the row with -1 it is the digit 1. A repeated key is reported at the end of its
  // second name, column 15. Bytes that are not UTF-8 count as a failure to read, so that message
  // has the path and no column.
  const std::vector<Case> cases = {
      {"[]", "[]"},
      {"[" + a + R"(,["a","A","en","GB","male","low",5,"https://h/a.tar.bz2"]])",
       R"([{"id":"b#1","name":"Voice b#1","language":"en","accent":"US","gender":"female","quality":"high","size_bytes":12,"url":"https://h/b.tar.bz2"},)"
       R"({"id":"a","name":"A","language":"en","accent":"GB","gender":"male","quality":"low","size_bytes":5,"url":"https://h/a.tar.bz2"}])"},
      {R"([{"id":"x","name":"","language":"","accent":"","gender":"","quality":"","size_bytes":0,"url":"","extra":1}])",
       R"([{"id":"x","name":"","language":"","accent":"","gender":"","quality":"","size_bytes":0,"url":""}])"},
      {R"([{"id":"x","name":"","language":"","accent":"","gender":"","quality":"","size_bytes":0}])",
       "failed to parse voice catalog: missing field `url` at line 1 column 87"},
      {R"([{"id":"x","id":"y"}])", "failed to parse voice catalog: duplicate field `id` at line 1 column 15"},
      {R"([{"id":"x","name":"","language":"","accent":"","gender":"","quality":"","size_bytes":-1,"url":""}])",
       "failed to parse voice catalog: invalid value: integer `-1`, expected u64 at line 1 column 87"},
      {"[] x", "failed to parse voice catalog: trailing characters at line 1 column 4"},
      {"\xff", "cannot read voice-catalog.json at " + path + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    app.write_catalog(c.text);
    // Takes either outcome, because the table mixes good and faulty files.
    const auto out = call_command(*app, "voice_catalog_cmd");
    if (out.kind == core::Outcome::Kind::Ok) {
      // Comparing the dumped text checks the order of the keys too, and that the unknown key was
      // dropped.
      EXPECT_EQ(out.value.dump(), c.answer_or_error) << c.text;
    } else {
      EXPECT_EQ(out.value, Json(c.answer_or_error)) << c.text;
    }
    // A catalogue that cannot be read lists nothing, without an error.
    if (out.kind == core::Outcome::Kind::Error) EXPECT_EQ(expect_ok(*app, "list_installed_voices"), Json::array());
  }
  // A missing file is a third kind of failure: the command passes on the system's error, while the
  // list of installed voices is again just empty.
  fs::remove(path);
  EXPECT_EQ(expect_error(*app, "voice_catalog_cmd"),
            "cannot read voice-catalog.json at " + path + ": No such file or directory (os error 2)");
  EXPECT_EQ(expect_ok(*app, "list_installed_voices"), Json::array());
}

TEST(VoiceCatalog, TheShippedCatalogueReadsAndFetchesOnlyOverHttps) {
  // Points the app at the build's resources, so this reads the real catalogue instead of one
  // written by the test.
  TtsApp app([](TtsSettings& s) { s.resource_dir = VELLUMLY_BUILD_DIR; });
  const auto catalog = expect_ok(*app, "voice_catalog_cmd");
  // Stops here on an empty catalogue, as the next check takes its first entry.
  ASSERT_FALSE(catalog.empty());
  EXPECT_EQ(catalog[0]["id"], kFallback);
  for (const auto& v : catalog) EXPECT_TRUE(v["url"].get<std::string>().starts_with("https://")) << v.dump();
  EXPECT_TRUE(fs::is_regular_file(fs::path(VELLUMLY_BUILD_DIR) / "resources/espeak-ng-data/phontab"));
}

TEST(InstalledVoices, FallbackRowsFirstThenDownloadedFoldersInByteOrder) {
  TtsApp app;
  // The catalogue puts b#0 before a and the second fallback row last, so the expected order cannot
  // come from simply copying the file's order.
  app.write_catalog("[" + catalog_entry(std::string(kFallback)) + "," + catalog_entry("b#0") + "," +
                    catalog_entry("a") + "," + catalog_entry("b#1") + "," + catalog_entry("small") + "," +
                    catalog_entry("notokens") + "," + catalog_entry(std::string(kFallback) + "#2") + "]");
  make_voice(app.shipped_voices() / kFallback);
  make_voice(app.data_voices() / "b");
  make_voice(app.data_voices() / "a");
  // One byte short of 1,000,000, and the voice is not listed.
  make_voice(app.data_voices() / "small", 999'999);
  // Here the size is not what fails: a model without its tokens file does not count as installed.
  make_voice(app.data_voices() / "notokens", 1'000'000, false);
  // A folder without a catalogue entry gives no row.
  make_voice(app.data_voices() / "unlisted");
  make_voice(app.data_voices() / kFallback);  // a downloaded copy of the fallback is never a downloaded voice

  std::vector<std::pair<std::string, bool>> rows;
  for (const auto& r : expect_ok(*app, "list_installed_voices")) {
    // Pins the number of fields, so adding one to the rows must be matched here.
    EXPECT_EQ(r.size(), 7u);
    rows.emplace_back(r["id"].get<std::string>(), r["is_fallback"].get<bool>());
  }
  const std::vector<std::pair<std::string, bool>> expected = {
      {kFallback, true}, {std::string(kFallback) + "#2", true}, {"a", false}, {"b#0", false}, {"b#1", false}};
  EXPECT_EQ(rows, expected);

  // Without the shipped fallback (it cannot be obtained here) its rows are simply absent.
  fs::remove_all(app.shipped_voices() / kFallback);
  // The downloaded copy goes as well, leaving no folder of that name in either place.
  fs::remove_all(app.data_voices() / kFallback);
  const auto without = expect_ok(*app, "list_installed_voices");
  // The rows left are a, b#0 and b#1.
  ASSERT_EQ(without.size(), 3u);
  EXPECT_EQ(without[0]["id"], "a");
  // The error names the shipped path, which shows where the fallback's model is looked for.
  EXPECT_EQ(expect_error(*app, "synthesize", Json{{"text", "hi"}, {"voiceId", kFallback}, {"speed", 1}}),
            "voice '" + std::string(kFallback) + "': model not found at " +
                (app.shipped_voices() / kFallback / (std::string(kFallback) + ".onnx")).string());
}

TEST(DeleteVoice, RemovesOnlyADownloadedFolderAndNeverTheFallback) {
  TtsApp app;
  make_voice(app.shipped_voices() / kFallback);
  // With a copy in the downloads too, a delete that only looked there would find something to
  // remove.
  make_voice(app.data_voices() / kFallback);
  make_voice(app.data_voices() / "x");
  make_voice(app.shipped_voices() / "x");
  // Whatever follows the # is ignored when the fallback is recognised, even a negative number.
  for (const std::string id : {std::string(kFallback), std::string(kFallback) + "#2", std::string(kFallback) + "#-1"}) {
    EXPECT_EQ(expect_error(*app, "delete_voice", Json{{"voiceId", id}}), "the bundled fallback voice cannot be deleted") << id;
  }
  EXPECT_TRUE(fs::exists(app.data_voices() / kFallback));

  // Deleting x#1 removes the whole folder x.
  EXPECT_EQ(expect_ok(*app, "delete_voice", Json{{"voiceId", "x#1"}}), Json(nullptr));
  EXPECT_FALSE(fs::exists(app.data_voices() / "x"));
  // A shipped voice of the same name stays, since deleting works on the downloads only.
  EXPECT_TRUE(fs::exists(app.shipped_voices() / "x"));
  // Names that could reach outside the voices folder, and voices that are not installed.
  for (const std::string id : {"..", ".", "", "a/b", "../voices", "not-installed"}) {
    // These succeed without doing anything, so the answer does not tell whether something was
    // deleted.
    EXPECT_EQ(expect_ok(*app, "delete_voice", Json{{"voiceId", id}}), Json(nullptr)) << id;
  }
  // An empty name or a dot, joined to the voices path, would mean that folder itself, and two dots
  // its parent. Both must still be there.
  EXPECT_TRUE(fs::exists(app.data_voices()));
  EXPECT_TRUE(fs::exists(app.home().app_data()));
}

}  // namespace
}  // namespace vellumly::tts
