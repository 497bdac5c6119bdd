// Installing the inference server from archives made at run time, served by the model host
// stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/settings.hpp"
#include "app/shared_states.hpp"
#include "common/sha256.hpp"
#include "llm/constants.hpp"
#include "llm/install.hpp"
#include "support/commands.hpp"
#include "support/event_recorder.hpp"
#include "support/model_host.hpp"
#include "support/tar_builder.hpp"
#include "support/temp_home.hpp"

namespace vellumly::llm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TarEntry;
using ::testing::StartsWith;

// The content differs from the "OLD" that old_engine writes, so a test can tell which program is
// in place, and mode 0755 supplies the execute bit checked after an install. The name has no
// folder in front because the program must sit at the top of the archive: "bin/llama-server"
// counts as incomplete.
const testing::TarEntry kServer{TarEntry::File, "llama-server", "#!/bin/sh\necho new\n", 0755};

// A test puts an engine in place, writes a catalogue with publish or catalog, and calls install,
// which runs the real command in a new App. The environment variables set here are how that App
// finds the catalogue and the host, so they have to be set before settings_from_env is called.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = home_.app_data() / "engine";
    catalog_ = home_.root() / "engine-catalog.json";
    setenv("VELLUMLY_ENGINE_CATALOG", catalog_.c_str(), 1);
    // setenv copies its text, so the temporary string behind c_str may go away after the call.
    setenv("VELLUMLY_MODEL_HOST_URL", host_.base_url().c_str(), 1);
  }
  // The variables belong to the whole process; left set, they would point later tests at the
  // folder of a home that is gone.
  void TearDown() override {
    unsetenv("VELLUMLY_ENGINE_CATALOG");
    unsetenv("VELLUMLY_MODEL_HOST_URL");
  }
  // The folder is emptied first so that nothing installed by an earlier case, such as its library
  // files, is mistaken for the result of the next. The release "old" differs from the published
  // "b1", otherwise install would take the engine as current and download nothing.
  void old_engine() {
    fs::remove_all(engine_);
    testing::write_file(engine_ / "llama-server", "OLD");
    testing::write_file(engine_ / "engine-release.txt", "old");
  }
  // Both files are compared, so an engine with only one of them replaced does not pass as intact.
  bool old_engine_intact() {
    return testing::read_file(engine_ / "llama-server") == "OLD" && testing::read_file(engine_ / "engine-release.txt") == "old";
  }
  // Serves the archive and writes a catalogue entry for it; the digest is the archive's unless given.
  void publish(const std::vector<TarEntry>& entries, std::optional<std::string> digest = std::nullopt,
               const std::string& release = "b1") {
    // The archive has to be written before the catalogue, because the default digest is computed
    // from the file on disk. A given digest goes in unchanged, even a blank one. The first
    // catalogue entry is for another platform, so the lookup must choose by triple and not take
    // the first entry.
    const auto archive = host_.folder() / "engine.tar.gz";
    testing::write_tar_gz(archive, entries);
    catalog(json::array({{{"triple", "x86_64-pc-windows-msvc"}, {"url", "https://example.invalid/a"}, {"sha256", "00"}},
                         {{"triple", kEngineTriple},
                          {"url", host_.base_url() + "/engine.tar.gz"},
                          {"sha256", digest.value_or(common::sha256_hex(testing::read_file(archive)))},
                          {"release", release}}})
                .dump());
  }
  void catalog(const std::string& text) { testing::write_file(catalog_, text); }
  // Gives "" on success and the failure text otherwise. A new App for each call means the
  // environment and the catalogue are read again and no state carries over from an earlier
  // install.
  std::string install() {
    core::App app({"vellumly"}, app::settings_from_env());
    app::register_shared_states(app.states());
    // The recorder belongs to the fixture and outlives this App, so progress can still be examined
    // after install returns.
    app.set_event_sink(&events_);
    auto o = testing::call_command(app, "download_engine");
    app.shutdown();
    return o.kind == core::Outcome::Kind::Ok ? "" : o.value.get<std::string>();
  }

  testing::TempHome home_;
  // Declared after home_ because its folder lies inside that home: members are built in this order
  // and destroyed in reverse, so the host goes before its folder does.
  testing::ModelHost host_{home_.root() / "host"};
  testing::EventRecorder events_;
  fs::path engine_, catalog_;
};

TEST_F(InstallTest, ArchivesInstallWhatIsSafeAndFailuresKeepTheOldEngine) {
  const std::string digest_placeholder;
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    std::string digest;  // "" the archive's own; "upper" its own in capitals with blanks; else as given
    std::string error;   // "" success
  };
  // The link to libllama.so.1 names a file in its own folder and is kept. The entries of the last
  // case point out of the engine folder or are of a kind that is not unpacked; they are dropped
  // one by one while the install as a whole succeeds. A wrong digest, a blank one or a missing
  // program fails the whole install.
  const std::vector<Case> cases = {
      {"good, with a library link", {kServer, {TarEntry::File, "lib/libllama.so.1", "lib", 0644},
                                     {TarEntry::Symlink, "lib/libllama.so", "libllama.so.1"}}, "", ""},
      {"digest in capitals with blanks", {kServer}, "upper", ""},
      {"wrong digest", {kServer}, std::string(64, 'a'), "engine download was corrupt; please retry"},
      {"blank digest", {kServer}, " ", "engine checksum missing from catalog"},
      {"server in a subfolder", {{TarEntry::File, "bin/llama-server", "x", 0755}}, "", "engine download was incomplete"},
      {"entries leading outside are skipped",
       {kServer, {TarEntry::File, "../escaped", "x"}, {TarEntry::File, "/tmp/absolute-escape", "x"},
        {TarEntry::Symlink, "out", "../../outside"}, {TarEntry::Symlink, "abs", "/etc/passwd"},
        {TarEntry::Hardlink, "hard", "../outside-hard"}, {TarEntry::Fifo, "fifo", ""},
        {TarEntry::File, "setuid", "x", 04755}},
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    old_engine();
    // The recorder is shared by all cases, and progress left from the one before would satisfy the
    // check for a final 100.
    events_.clear();
    std::optional<std::string> digest;
    // The digest must be known before publish runs, so the same entries are first packed into a
    // probe file. This holds only while write_tar_gz gives identical bytes for identical entries.
    if (c.digest == "upper") {
      testing::write_tar_gz(home_.root() / "probe.tar.gz", c.entries);
      std::string d = common::sha256_hex(testing::read_file(home_.root() / "probe.tar.gz"));
      for (char& ch : d) ch = static_cast<char>(std::toupper(ch));
      digest = "  " + d + "\n";
    } else if (!c.digest.empty()) {
      // The case with " " comes through here and reaches the catalogue as a blank digest, while ""
      // leaves the optional unset and publish computes the real one.
      digest = c.digest;
    }
    publish(c.entries, digest);
    EXPECT_EQ(install(), c.error);
    // A failed install must leave the old engine as it was, and the checks further down describe a
    // new engine only.
    if (!c.error.empty()) {
      EXPECT_TRUE(old_engine_intact());
      continue;
    }
    EXPECT_EQ(testing::read_file(engine_ / "llama-server"), kServer.content);
    // The content alone would not do: the program has to keep its execute bit to be started.
    EXPECT_EQ(fs::status(engine_ / "llama-server").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(testing::read_file(engine_ / "engine-release.txt"), "b1");
    const auto percents = events_.of("engine-download-progress");
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back()["percent"], 100);
    // symlink_status looks at the link itself. A plain exists follows it and would report a
    // dangling link such as "out" as absent even if it had been unpacked.
    for (const auto& name : {"escaped", "out", "abs", "hard", "fifo"}) EXPECT_FALSE(fs::exists(fs::symlink_status(engine_ / name))) << name;
    // "../escaped" seen from the engine folder, or from a staging folder beside it, would land
    // here.
    EXPECT_FALSE(fs::exists(home_.app_data() / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/absolute-escape"));
    // The entry may be dropped or installed; if it is there, its 04000 bit must be gone.
    if (fs::exists(engine_ / "setuid")) {
      EXPECT_EQ(fs::status(engine_ / "setuid").permissions() & fs::perms::set_uid, fs::perms::none);
    }
    // Only the first case has three entries. Reading through the link must give the content of
    // libllama.so.1.
    if (c.entries.size() == 3) EXPECT_EQ(testing::read_file(engine_ / "lib" / "libllama.so"), "lib");
  }
  // No staging folder is left beside the engine.
  for (const auto& e : fs::directory_iterator(home_.app_data())) EXPECT_THAT(e.path().filename().string(), ::testing::Not(StartsWith(".engine-new")));
}

// (A catalogue without a build for this platform is in the lookup test below: with an engine in
// place it is no failure.)
TEST_F(InstallTest, CataloguesAndDownloadsThatFailSayWhy) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string error;
  };
  // Each setup runs after old_engine and leaves one thing wrong. The catalogue is read strictly:
  // text after the array, a negative size or a repeated key makes all of it invalid, even when the
  // rest could be used.
  const std::vector<Case> cases = {
      {"missing catalogue", [&] { fs::remove(catalog_); }, "engine catalog is missing"},
      {"object, not array", [&] { catalog("{}"); }, "engine catalog is invalid"},
      {"trailing text", [&] { catalog("[] x"); }, "engine catalog is invalid"},
      {"negative size", [&] { catalog(R"([{"triple":"x86_64-unknown-linux-gnu","url":"u","sha256":"a","size_bytes":-1}])"); },
       "engine catalog is invalid"},
      {"key twice", [&] { catalog(R"([{"triple":"x86_64-unknown-linux-gnu","triple":"x","url":"u","sha256":"a"}])"); },
       "engine catalog is invalid"},
      {"plain http to another host",
       [&] { catalog(R"([{"triple":"x86_64-unknown-linux-gnu","url":"http://example.com/a.tar.gz","sha256":"a","release":"b9"}])"); },
       "engine download failed: builder error: only https addresses are used for http://example.com/a.tar.gz"},
      {"archive missing on the host",
       [&] {
         // Publishing first gives a catalogue with a matching digest and address, so the missing
         // file is the only reason to fail.
         publish({kServer});
         fs::remove(host_.folder() / "engine.tar.gz");
       },
       "engine download failed: HTTP status client error (404 Not Found) for url (" + host_.base_url() + "/engine.tar.gz)"},
      {"truncated gzip",
       [&] {
         // The digest in the catalogue is that of the cut file, so the digest check passes and the
         // damage shows only while unpacking. publish cannot be used here because it would write
         // the complete archive again.
         const auto archive = host_.folder() / "engine.tar.gz";
         std::vector<TarEntry> big{kServer, {TarEntry::File, "data", testing::patterned_bytes(200000)}};
         testing::write_tar_gz(archive, big);
         std::string bytes = testing::read_file(archive);
         testing::write_file(archive, bytes.substr(0, bytes.size() / 2));
         catalog(json::array({{{"triple", kEngineTriple}, {"url", host_.base_url() + "/engine.tar.gz"},
                               {"sha256", common::sha256_hex(bytes.substr(0, bytes.size() / 2))}, {"release", "b1"}}})
                     .dump());
       },
       "engine could not be unpacked: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    old_engine();
    c.setup();
    const std::string e = install();
    EXPECT_THAT(e, StartsWith(c.error));
    // An empty expected text would match anything, so it is ruled out, and what follows the known
    // start is held to 200 characters: the 30 of "engine could not be unpacked: " allow 230 in
    // all.
    EXPECT_FALSE(c.error.empty() || e.size() > c.error.size() + 200);
    EXPECT_TRUE(old_engine_intact());
  }
}

TEST_F(InstallTest, ACurrentEngineIsNotDownloadedAgain) {
  publish({kServer}, std::nullopt, "b1");
  fs::create_directories(engine_);
  testing::write_file(engine_ / "llama-server", "OLD");
  // The line break is deliberate: "b1\n" on disk must count as the same release as "b1" in the
  // catalogue.
  testing::write_file(engine_ / "engine-release.txt", "b1\n");
  host_.forget_requests();
  EXPECT_EQ(install(), "");
  // No request at all, and the program still says "OLD", so the decision is made from the
  // catalogue and the disk alone.
  EXPECT_TRUE(host_.requests().empty());
  EXPECT_TRUE(events_.of("engine-download-progress").empty());
  // A blank release never downloads while the program is there.
  publish({kServer}, std::nullopt, "  ");
  EXPECT_EQ(install(), "");
  EXPECT_TRUE(host_.requests().empty());
  // Without the program it does.
  fs::remove(engine_ / "llama-server");
  EXPECT_EQ(install(), "");
  EXPECT_EQ(host_.requests().size(), 1u);
  EXPECT_EQ(testing::read_file(engine_ / "llama-server"), kServer.content);
}

// One App answers all the questions while the disk changes underneath it, so the status has to be
// worked out on each call and not remembered.
TEST_F(InstallTest, EngineAndGpuStatusFollowTheProgramOnDisk) {
  core::App app({"vellumly"}, app::settings_from_env());
  app::register_shared_states(app.states());
  EXPECT_EQ(testing::expect_ok(app, "engine_status")["installed"], false);
  EXPECT_EQ(testing::expect_ok(app, "gpu_status").dump(), R"({"name":null,"free_vram_mib":null})");
  fs::create_directories(engine_ / "llama-server");  // a folder is not the program
  EXPECT_EQ(testing::expect_ok(app, "engine_status")["installed"], false);
  fs::remove(engine_ / "llama-server");
  // A link to a program counts as the program, unlike the folder of that name above.
  fs::create_symlink(VELLUMLY_FAKE_LLAMA, engine_ / "llama-server");
  EXPECT_EQ(testing::expect_ok(app, "engine_status")["installed"], true);
  setenv("FAKE_LLAMA_DEVICES", "Vulkan0: Fake GPU (8192 MiB, 7000 MiB free)", 1);
  // The figure reported is the free memory, 7000, and not the 8192 in total.
  EXPECT_EQ(testing::expect_ok(app, "gpu_status").dump(), R"({"name":"Fake GPU","free_vram_mib":7000})");
  unsetenv("FAKE_LLAMA_DEVICES");
  app.shutdown();
}

// The user's own program, then the engine folder's, then the one built at setup beside the
// program; the status says which, with its release, and offers a download only where the
// catalogue has a build for this platform.
TEST_F(InstallTest, TheEngineIsLookedForInOrderAndTheStatusSaysWhereItCameFrom) {
  const fs::path own = home_.root() / "own" / "llama-server";
  const fs::path bundled = home_.root() / "beside" / "engine" / "llama-server";
  struct Case {
    const char* name;
    // own_set says whether the settings name a program and own_there whether that file exists.
    // They are separate because a named but missing program must give "none" and not fall through
    // to the next place.
    bool own_set, own_there, installed, bundled_there;
    const char* source;
    std::string program;
    const char* release;
  };
  const Case cases[] = {
      {"nothing anywhere", false, false, false, false, "none", "", ""},
      {"built at setup only", false, false, false, true, "bundled", bundled.string(), "v9 (abc)"},
      {"the engine folder's wins over setup's", false, false, true, true, "installed", (engine_ / "llama-server").string(), "b1"},
      {"the user's own wins over both", true, true, true, true, "own", own.string(), "b1"},
      {"the user's own, missing: nothing else is used", true, false, true, true, "none", "", ""},
  };
  // Only another platform has a build here, so every pass of the loop expects "downloadable" to be
  // false.
  catalog(R"([{"triple": "x86_64-pc-windows-msvc", "url": "https://example.invalid/a", "sha256": "00"}])");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three places are emptied, since a program left from the case before could win the
    // search.
    fs::remove_all(home_.root() / "own");
    fs::remove_all(home_.root() / "beside");
    fs::remove_all(engine_);
    if (c.own_there) testing::write_file(own, "#!/bin/sh\n");
    if (c.installed) {
      testing::write_file(engine_ / "llama-server", "#!/bin/sh\n");
      testing::write_file(engine_ / "engine-release.txt", "b1\n");
    }
    if (c.bundled_there) {
      testing::write_file(bundled, "#!/bin/sh\n");
      testing::write_file(bundled.parent_path() / "engine-release.txt", "v9 (abc)\n");
    }
    core::Settings settings = app::settings_from_env();
    // This is a copy: the changes count only after set, and set must come before the settings are
    // moved into the App.
    EngineSettings engine = settings.get<EngineSettings>();
    if (c.own_set) engine.server_program = own;
    // Set in every case, even where the file is absent, so it is the file on disk that decides.
    engine.bundled_program = bundled;
    settings.set(engine);
    core::App app({"vellumly"}, std::move(settings));
    app::register_shared_states(app.states());
    const json status = testing::expect_ok(app, "engine_status");
    EXPECT_EQ(status["source"], c.source);
    EXPECT_EQ(status["installed"], std::string(c.source) != "none");
    EXPECT_EQ(status["program"], c.program.empty() ? json(nullptr) : json(c.program));
    EXPECT_EQ(status["release"], c.release);
    EXPECT_EQ(status["downloadable"], false) << "no build for this platform in the catalogue";
    // Without a build to download, an engine that is there is all there is: never a dead end.
    auto download = testing::call_command(app, "download_engine");
    // Only the first case takes this branch. The last one also has source "none", but its own_set
    // is true, so the command succeeds without installing anything.
    if (std::string(c.source) == "none" && !c.own_set) {  // a program of the user's own is never installed over
      EXPECT_EQ(download.value, "no engine build for this platform");
    } else {
      EXPECT_EQ(download.kind, core::Outcome::Kind::Ok) << download.value.dump();
    }
    app.shutdown();
  }
  // The engine folder still holds a program from the last case, so "downloadable" tells of a build
  // in the catalogue and not of a missing engine.
  publish({kServer});
  core::App app({"vellumly"}, app::settings_from_env());
  app::register_shared_states(app.states());
  EXPECT_EQ(testing::expect_ok(app, "engine_status")["downloadable"], true);
  app.shutdown();
}

// A total of 0 gives 0 instead of a division by zero, 1 of 3 is rounded down to 33, and 10 of 5 is
// held at 100. With the largest 64-bit numbers, multiplying by 100 first in 64 bits would wrap
// around.
TEST(EngineRules, WholePercentsNeverPassOneHundred) {
  EXPECT_EQ(whole_percent(5, 0), 0u);
  EXPECT_EQ(whole_percent(1, 3), 33u);
  EXPECT_EQ(whole_percent(10, 5), 100u);
  EXPECT_EQ(whole_percent(UINT64_MAX, UINT64_MAX), 100u);
}

}  // namespace
}  // namespace vellumly::llm
