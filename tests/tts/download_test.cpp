// Downloading voices from the model host stand-in over TLS: progress, the archive's three
// files, the checks before a voice is swapped in, and the addresses and names refused.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/commands.hpp"
#include "support/model_host.hpp"
#include "tts/fixtures.hpp"

namespace vellumly::tts {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::catalog_entry;
using testing::TtsApp;
using vellumly::testing::call_command;
using vellumly::testing::expect_ok;
using vellumly::testing::ModelHost;
using vellumly::testing::read_file;
using vellumly::testing::write_file;

// Files of an archive: path inside it → content.
using Files = std::vector<std::pair<std::string, std::string>>;

// Bytes that do not compress, so the archive arrives in many pieces.
std::string noise(std::size_t n) {
  std::string out(n, '\0');
  // The fixed seed makes the same bytes on each run. The unsigned arithmetic wraps at 32 bits,
  // which is well defined.
  std::uint32_t x = 12345;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte, because the low bits of such a generator repeat after a short period and
    // would compress.
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Must stay above kGoodArchive, which copies it while the file's constants are set up in order.
const std::string kModel = noise(1'200'000);

// Each test gets its own app, certificate and TLS host. A test serves an archive, writes a
// catalogue whose entry points at it, runs download_voice, and then looks at the answer, the
// progress events and the voices folder. The catalogue has to be written before the download,
// because the voice's address comes from there.
class VoiceDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // The address must be in subjectAltName as an IP entry, since TLS clients check a numeric host
    // against that and not against the common name. The -nodes option leaves the key without a
    // passphrase, so nothing waits for input.
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                             "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + key().string() +
                             " -out " + cert().string() + " 2>/dev/null";
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // host.
    ASSERT_EQ(std::system(make.c_str()), 0);
    // The host is given the certificate and key as files, so openssl has to run first.
    host_ = std::make_unique<ModelHost>(app_.home().root() / "served", std::vector<std::string>{cert().string(), key().string()});
  }

  fs::path cert() const { return app_.home().root() / "cert.pem"; }
  fs::path key() const { return app_.home().root() / "key.pem"; }
  std::string url(const std::string& name) const { return host_->base_url("https") + "/" + name; }

  // A bzip2 tar archive served as `name`, made by tar from the files.
  std::uintmax_t serve_archive(const std::string& name, const Files& files) {
    const fs::path stage = app_.home().root() / ("stage-" + name);
    // Clears what an earlier archive of the same name staged, or its files would be packed again.
    fs::remove_all(stage);
    for (const auto& [path, content] : files) write_file(stage / path, content);
    const fs::path out = host_->folder() / name;
    // Sorting by name fixes the order of the members, which the case with two models relies on.
    const std::string cmd = "tar -C " + stage.string() + " --sort=name -cjf " + out.string() + " .";
    // An ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return fs::file_size(out);
  }

  core::Outcome download(const std::string& id) { return call_command(*app_, "download_voice", Json{{"voiceId", id}}); }

  std::vector<int> percents(const std::string& id) {
    std::vector<int> out;
    // The sink also holds the events of earlier downloads in the same test, so they are picked out
    // by the full id, including any # part.
    for (const auto& e : app_.sink().events()) {
      if (e.name == "voice-download-progress" && e.payload["voice_id"] == id) out.push_back(e.payload["percent"].get<int>());
    }
    return out;
  }

  // Folders left in the voices folder besides the voices themselves.
  std::vector<std::string> staging_left() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a voices folder that does not exist gives an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(app_.data_voices(), ec)) {
      if (e.path().filename().string().starts_with(".tmp")) out.push_back(e.path().filename().string());
    }
    return out;
  }

  // Creates the voices folder with something in it, so damage done by a bad name would show.
  void make_voice_marker() { fs::create_directories(app_.data_voices() / "keep"); }

  TtsApp app_{[this](TtsSettings& s) { s.ca_file = (app_.home().root() / "cert.pem").string(); }};
  // Declared after app_ and so destroyed first, before the app whose home holds the served folder.
  std::unique_ptr<ModelHost> host_;
};

// The model is deliberately not called kit.onnx, and half of the files are not wanted, so both the
// renaming and the filtering are tested.
const Files kGoodArchive = {{"kit/model.fp16.onnx", kModel},   {"kit/tokens.txt", "a 1\n"},
                            {"kit/voices.bin", "speakers"},    {"kit/espeak-ng-data/phontab", "p"},
                            {"kit/LICENSE", "licence"},        {"kit/README.md", "read me"}};

TEST_F(VoiceDownload, InstallsTheThreeFilesUnderFixedNamesAndReportsProgress) {
  serve_archive("kit.tar.bz2", kGoodArchive);
  app_.write_catalog("[" + catalog_entry("kit#0", url("kit.tar.bz2")) + "," + catalog_entry("kit#2", url("kit.tar.bz2")) + "]");
  ASSERT_EQ(download("kit#2").value, Json(nullptr));

  const fs::path folder = app_.data_voices() / "kit";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kit.onnx", "tokens.txt", "voices.bin"}));
  EXPECT_EQ(read_file(folder / "kit.onnx"), kModel);
  EXPECT_EQ(read_file(folder / "voices.bin"), "speakers");
  EXPECT_TRUE(staging_left().empty());

  const auto seen = percents("kit#2");
  // The checks below step back two places from the end, which needs at least two events.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // The body reaches 100 with its last bytes, and the finished download reports 100 once more.
  EXPECT_EQ(std::vector<int>(seen.end() - 2, seen.end()), (std::vector<int>{100, 100}));
  // Leaves out the last pair, the two equal values of 100. With five events it compares 0 with 1,
  // 1 with 2 and 2 with 3, but not 3 with 4.
  for (std::size_t i = 0; i + 2 < seen.size(); ++i) EXPECT_LT(seen[i], seen[i + 1]);  // one event per whole percent

  const auto listed = expect_ok(*app_, "list_installed_voices");
  // Only kit#2 was downloaded, yet kit#0 is listed too, because both use the folder kit.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["id"], "kit#2");
}

TEST_F(VoiceDownload, WithoutALengthProgressFollowsTheCatalogueSizeOrWaitsForTheEnd) {
  const auto size = serve_archive("kit.tar.bz2", kGoodArchive);
  host_->knobs({{"omit_length", true}});
  struct Case {
    std::string id;
    std::uint64_t catalog_size;
    bool only_final;
  };
  // A catalogue size of 0 gives nothing to divide by, so only the closing 100 is sent. The second
  // row claims half the real size: for a body of 1,200,000 bytes the total would be taken as
  // 600,000, and 100 is reached halfway through.
  for (const auto& c : std::vector<Case>{{"kit", 0, true}, {"kit#1", size / 2, false}}) {
    app_.write_catalog("[" + catalog_entry(c.id, url("kit.tar.bz2"), c.catalog_size) + "]");
    ASSERT_EQ(download(c.id).value, Json(nullptr)) << c.id;
    const auto seen = percents(c.id);
    if (c.only_final) {
      EXPECT_EQ(seen, std::vector<int>{100});
    } else {
      // A body longer than the catalogue said shows 100 and no more.
      EXPECT_EQ(*std::max_element(seen.begin(), seen.end()), 100);
      EXPECT_GE(std::count(seen.begin(), seen.end(), 100), 2);
      // More than three events means that lower percentages were reported too, not just the 100s.
      EXPECT_GT(seen.size(), 3u);
    }
  }
}

TEST_F(VoiceDownload, BadArchivesFailBeforeTheInstalledVoiceIsTouched) {
  serve_archive("kit.tar.bz2", kGoodArchive);
  app_.write_catalog("[" + catalog_entry("kit", url("kit.tar.bz2")) + "]");
  // Installs a sound voice first, so each failing download has something it could spoil.
  ASSERT_EQ(download("kit").value, Json(nullptr));
  const fs::path installed = app_.data_voices() / "kit" / "kit.onnx";

  // The full size is needed for the message of the download that breaks off.
  const auto good_size = serve_archive("good.tar.bz2", kGoodArchive);
  struct Case {
    std::string name;
    std::string error;  // a prefix
    std::function<void()> serve;
  };
  // File names are matched by exact case, so MODEL.ONNX and Tokens.txt do not count. With two
  // models the later one wins: a.onnx is full, but b/c.onnx comes after it and is empty, so the
  // result is refused as empty. A web page in place of an archive fails on unpacking, and a body
  // cut at 1000 bytes is caught by comparing it with the announced length.
  const std::vector<Case> cases = {
      {"upper.tar.bz2", "bundle for 'kit' did not contain kit.onnx",
       [&] { serve_archive("upper.tar.bz2", {{"m/MODEL.ONNX", kModel}, {"m/tokens.txt", "t"}}); }},
      {"notokens.tar.bz2", "bundle for 'kit' did not contain tokens.txt",
       [&] { serve_archive("notokens.tar.bz2", {{"m/model.onnx", kModel}, {"m/Tokens.txt", "t"}}); }},
      {"emptymodel.tar.bz2", "extracted kit.onnx is empty",
       [&] { serve_archive("emptymodel.tar.bz2", {{"a.onnx", kModel}, {"b/c.onnx", ""}, {"tokens.txt", "t"}}); }},
      {"page.html", "corrupt tar entry: ",
       [&] { write_file(host_->folder() / "page.html", "<!doctype html><html><body>Not here</body></html>"); }},
      {"short", "incomplete download: got 1000 of " + std::to_string(good_size) + " bytes; please retry",
       [&] { fs::copy_file(host_->folder() / "good.tar.bz2", host_->folder() / "short"); host_->knobs({{"drop_after", 1000}}); }},
      {"missing.tar.bz2", "download of 'kit' failed: HTTP status 404 Not Found", [] {}},
  };
  for (const auto& c : cases) {
    // Reset before serve(), since the cut-off case sets its knob there; left on, it would carry
    // over into the next case.
    host_->knobs({});
    c.serve();
    app_.write_catalog("[" + catalog_entry("kit", url(c.name)) + "]");
    const auto out = download("kit");
    ASSERT_EQ(out.kind, core::Outcome::Kind::Error) << c.name;
    // Compares only the start, because the text after "corrupt tar entry: " is left open.
    EXPECT_TRUE(out.value.get<std::string>().starts_with(c.error)) << c.name << ": " << out.value.dump();
    // The old model must be unchanged byte for byte, so the new files are checked before they
    // replace it.
    EXPECT_EQ(read_file(installed), kModel) << c.name;
    EXPECT_FALSE(fs::exists(app_.data_voices() / "kit" / "MODEL.ONNX")) << c.name;
    EXPECT_EQ(staging_left(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(VoiceDownload, AnArchiveWithoutTokensLeavesNoFolderBehind) {
  serve_archive("notokens.tar.bz2", {{"m/model.onnx", kModel}});
  app_.write_catalog("[" + catalog_entry("fresh", url("notokens.tar.bz2")) + "]");
  // Here no voice was installed before, so a failure must not leave a half-made folder that looks
  // like one.
  EXPECT_EQ(download("fresh").value, Json("bundle for 'fresh' did not contain tokens.txt"));
  EXPECT_FALSE(fs::exists(app_.data_voices() / "fresh"));
  EXPECT_TRUE(staging_left().empty());
}

TEST_F(VoiceDownload, AddressesAndNamesThatCouldGoAstrayAreRefused) {
  serve_archive("kit.tar.bz2", kGoodArchive);
  // The refusal names the scheme and not a failed connection, so the address is judged before it
  // is contacted.
  const std::string plain = "http://127.0.0.1:1/kit.tar.bz2";
  // The bad names are in the catalogue with a working address, so only the name itself can be the
  // reason they are refused.
  app_.write_catalog("[" + catalog_entry("..", url("kit.tar.bz2")) + "," + catalog_entry("a/b", url("kit.tar.bz2")) + "," +
                     catalog_entry("plain", plain) + "," +
                     catalog_entry("hop", host_->base_url("https") + "/repo/resolve/main/kit.tar.bz2") + "," +
                     catalog_entry("hop-plain", host_->base_url("https") + "/repo/resolve/main/x") + "]");
  make_voice_marker();
  EXPECT_EQ(download("..").value, Json("voice '..' is not a valid voice name"));
  EXPECT_EQ(download("a/b").value, Json("voice 'a/b' is not a valid voice name"));
  EXPECT_EQ(download("other").value, Json("voice 'other' is not in the catalog"));
  EXPECT_EQ(download("plain").value, Json("download of 'plain' failed: only https addresses are allowed"));
  // The refused names have left the voices folder as it was.
  EXPECT_TRUE(fs::exists(app_.data_voices() / "keep"));

  // A redirect is followed over https, and refused towards plain http.
  host_->put("repo/kit.tar.bz2", read_file(host_->folder() / "kit.tar.bz2"));
  // The catalogue's address has resolve/main in its path, and the host answers it with a redirect
  // to the copy stored under repo.
  ASSERT_EQ(download("hop").value, Json(nullptr));
  EXPECT_TRUE(fs::exists(app_.data_voices() / "hop" / "hop.onnx"));
  // Set only after the good redirect has been followed, as it changes where the host sends the
  // client.
  host_->knobs({{"redirect_to", plain}});
  // The message is the same as for a plain address in the catalogue, so the rule holds for the
  // target of a redirect as well as for the first address.
  EXPECT_EQ(download("hop-plain").value, Json("download of 'hop-plain' failed: only https addresses are allowed"));
}

}  // namespace
}  // namespace vellumly::tts
