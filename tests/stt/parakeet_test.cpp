// The speech engine binding against the stand-in library: where it is found, which libraries
// are refused and how, the cache, transcription and release.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "stt/parakeet.hpp"
#include "stt/state.hpp"
#include "stt_support.hpp"
#include "support/commands.hpp"

namespace vellumly::stt {
namespace {

namespace fs = std::filesystem;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::SttApp;

// A log that was never created reads the same as an empty one: no lines. Tests rely on this to
// show that the library was not asked to do anything.
std::vector<std::string> log_lines(const fs::path& log) {
  std::vector<std::string> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ParakeetBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = app_.home().root() / "parakeet.log";
    setenv("FAKE_PARAKEET_LOG", log_.c_str(), 1);
    for (const char* knob : {"FAKE_PARAKEET_FAIL", "FAKE_PARAKEET_FAIL_FIRST", "FAKE_PARAKEET_TEXT",
                             "FAKE_PARAKEET_STALL_MS", "FAKE_PARAKEET_NO_READ"})
      unsetenv(knob);
  }
  void TearDown() override { unsetenv("FAKE_PARAKEET_LOG"); }
  SttState& state() { return *app_.app().states().find<SttState>(); }
  // Answers the engine or the reason for refusing it. Tests take the alternative they expect with
  // std::get, which throws on the other one, so an unexpected outcome fails the test at once.
  std::variant<SharedEngine, std::string> load(const fs::path& model) {
    return load_parakeet_engine(app_.app(), state(), model);
  }
  // Asks through the command, a separate path from load(): the status can be true for a library
  // that load() then refuses.
  bool installed() { return ::vellumly::testing::expect_ok(app_.app(), "stt_engine_status")["installed"].get<bool>(); }

  SttApp app_;
  fs::path log_;
};

TEST_F(ParakeetBinding, TheResourceCopyComesFirstAndAFolderThereIsPassedOver) {
  EXPECT_FALSE(locate_parakeet_library(app_.app()));
  EXPECT_FALSE(installed());
  // No model is installed either, so this message also shows that the library is looked for before
  // the model is judged.
  EXPECT_EQ(std::get<std::string>(load(app_.model())), "parakeet.cpp engine library not found");

  // The second argument chooses the place: false for the app's data folder, true for the resource
  // folder that is searched first.
  app_.install_engine("abi5", false);
  EXPECT_EQ(locate_parakeet_library(app_.app()), app_.data() / "stt" / "lib" / "libparakeet.so");
  // A folder with the library's exact name would satisfy a bare existence check. The lookup has to
  // move on to the data copy instead.
  fs::create_directories(app_.resources() / "binaries" / "parakeet" / "libparakeet.so");
  EXPECT_EQ(locate_parakeet_library(app_.app()), app_.data() / "stt" / "lib" / "libparakeet.so");
  // The folder has to go before the next install, which puts a file at this same path.
  fs::remove(app_.resources() / "binaries" / "parakeet" / "libparakeet.so");
  app_.install_engine("abi5", true);
  EXPECT_EQ(locate_parakeet_library(app_.app()), app_.resources() / "binaries" / "parakeet" / "libparakeet.so");
  EXPECT_TRUE(installed());
}

TEST_F(ParakeetBinding, LibrariesThatCannotServeAreRefusedWithTheirReasons) {
  // With a valid model in place, a refusal can only come from the library.
  app_.install_model();
  // Here `status` is the expected stt_engine_status answer. A file that is no library gives false,
  // while one that lacks a symbol or reports another ABI still gives true and is refused only at
  // load. The reasons are matched by prefix and fragment because the dynamic loader adds wording
  // of its own.
  struct Case {
    const char* variant;
    bool status;
    std::string starts;
    std::string contains;
  } cases[] = {
      {"junk", false, "failed to load parakeet engine library " + (app_.resources() / "binaries/parakeet/libparakeet.so").string() + ": ",
       "libparakeet.so"},
      {"nolang", true, "parakeet engine library is missing expected symbol parakeet_capi_transcribe_pcm_lang: ",
       "undefined symbol: parakeet_capi_transcribe_pcm_lang"},
      {"abi4", true,
       "parakeet engine library ABI mismatch: library reports abi_version 4, this build was verified against "
       "abi_version 5 (resources/parakeet_capi.h); refusing to call into a library whose function signatures may "
       "not match what this file assumes",
       ""},
  };
  for (const auto& c : cases) {
    app_.install_engine(c.variant);
    EXPECT_EQ(installed(), c.status) << c.variant;
    const std::string why = std::get<std::string>(load(app_.model()));
    EXPECT_THAT(why, StartsWith(c.starts)) << c.variant;
    EXPECT_THAT(why, HasSubstr(c.contains)) << c.variant;
  }
  // Neither refused library was asked to load a model.
  EXPECT_TRUE(log_lines(log_).empty());
}

TEST_F(ParakeetBinding, AModelTheLibraryCannotLoadIsNamedWithBothPaths) {
  app_.install_engine("abi5");
  app_.install_model("not a model");
  const std::string library = (app_.resources() / "binaries/parakeet/libparakeet.so").string();
  EXPECT_EQ(std::get<std::string>(load(app_.model())),
            "tdt-0.6b-v3-q8_0.gguf failed to load. This can mean not enough free memory, or a corrupt or incompatible "
            "model file. (parakeet_capi_load returned NULL for " +
                app_.model().string() + ", library " + library + ")");
  // A failed load must leave the cache empty, or later loads could be handed an engine that does
  // not exist.
  EXPECT_FALSE(state().engine_cache.with([](auto& c) { return c.has_value(); }));
}

TEST_F(ParakeetBinding, OneEngineIsCachedPerModelAndAReplacedOneLivesWhileHeld) {
  app_.install_engine("abi5");
  app_.install_model();
  const fs::path second = app_.data() / "stt" / "other.gguf";
  ::vellumly::testing::write_file(second, "GGUF another");
  auto first = std::get<SharedEngine>(load(app_.model()));
  EXPECT_EQ(std::get<SharedEngine>(load(app_.model())), first);  // the library is not touched again
  // Two loads of the same path gave one log line, so the second was answered from the cache.
  EXPECT_EQ(log_lines(log_), (std::vector<std::string>{"load " + app_.model().string()}));

  // The cache has one slot. Loading another model replaces the first engine there, and from here
  // on `first` is what keeps that engine alive.
  auto other = std::get<SharedEngine>(load(second));
  EXPECT_NE(other, first);
  const std::vector<float> samples = {0.25f, -0.5f};
  auto t = parakeet_transcribe(*first, samples, std::nullopt);  // still usable by its holder
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.text, testing::fake_description(samples.data(), samples.size()));
  // Two loads and one transcription. No "free" yet, although the cache has already dropped the
  // first engine.
  EXPECT_EQ(log_lines(log_).size(), 3u);
  first.reset();  // the last holder lets go: released
  // This line appears only if the cache kept no hidden reference, and it must be there as soon as
  // reset() returns.
  EXPECT_EQ(log_lines(log_).back(), "free");
  EXPECT_EQ(std::get<SharedEngine>(load(second)), other);
}

TEST_F(ParakeetBinding, TranscriptionsAnswerTrimmedTextOrTheLibrarysFailure) {
  app_.install_engine("abi5");
  app_.install_model();
  auto engine = std::get<SharedEngine>(load(app_.model()));
  const std::vector<float> samples(480, 0.125f);
  // A null `text` or `fail` leaves that knob unset. In the answers, the no-break space is trimmed
  // like ordinary white space, and the byte 0xff, which is not valid UTF-8, becomes U+FFFD (ef bf
  // bd). The last language is built with an explicit length so that its NUL survives; passed on as
  // a C string it would be cut to "d".
  struct Case {
    const char* text;
    const char* fail;
    std::optional<std::string> language;
    bool ok;
    std::string answer;
  } cases[] = {
      {nullptr, nullptr, std::nullopt, true, testing::fake_description(samples.data(), samples.size())},
      {nullptr, nullptr, "de", true, testing::fake_description(samples.data(), samples.size(), "de")},
      {"  \u00a0hello world \n", nullptr, std::nullopt, true, "hello world"},
      {" \t\n", nullptr, std::nullopt, true, ""},
      {"bad \xff byte", nullptr, std::nullopt, true, "bad \xef\xbf\xbd byte"},
      {nullptr, "model exploded", std::nullopt, false, "model exploded"},
      {nullptr, "-", "de", false, "parakeet_capi_transcribe_pcm failed"},
      {nullptr, nullptr, std::string("d\0e", 3), false, "target_lang contains an embedded NUL byte"},
  };
  for (const auto& c : cases) {
    // Both knobs are set or cleared for every case, because a value from the case before would
    // otherwise carry over.
    c.text ? setenv("FAKE_PARAKEET_TEXT", c.text, 1) : unsetenv("FAKE_PARAKEET_TEXT");
    c.fail ? setenv("FAKE_PARAKEET_FAIL", c.fail, 1) : unsetenv("FAKE_PARAKEET_FAIL");
    auto t = parakeet_transcribe(*engine, samples, c.language);
    EXPECT_EQ(t.ok, c.ok) << c.answer;
    EXPECT_EQ(t.text, c.answer);
  }
}

TEST_F(ParakeetBinding, TheSampleCountStopsAtTheLargest32BitNumber) {
  app_.install_engine("abi5");
  app_.install_model();
  auto engine = std::get<SharedEngine>(load(app_.model()));
  setenv("FAKE_PARAKEET_NO_READ", "1", 1);
  static const float one = 0;
  const std::span<const float> largest(&one, kParakeetMaxSamples);  // never read by the stand-in
  auto t = parakeet_transcribe(*engine, largest, std::nullopt);
  EXPECT_EQ(t.text, "n=2147483647 rate=16000 flags=0 lang=none");
  // One sample more, 2,147,483,648, no longer fits a signed 32-bit count. The binding has to
  // refuse it before calling the library, which is why the log gains no line for it.
  auto over = parakeet_transcribe(*engine, std::span<const float>(&one, kParakeetMaxSamples + 1), std::nullopt);
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.text, "pcm buffer exceeds the C-API's i32 sample-count limit");
  EXPECT_EQ(log_lines(log_).size(), 2u);  // the load and one transcription
}

}  // namespace
}  // namespace vellumly::stt
