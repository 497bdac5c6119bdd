/*
 * Checks the diagnostics report and the log handling beneath it. Whole reports are built from an
 * app and the engine files in a temporary home, then compared with a golden file or searched for
 * single lines; one test formats hand-made facts directly. The log tests call the tail and
 * redaction functions on their own, with texts placed right at the limits.
 */
#include "app/diagnostics.hpp"

#include <gtest/gtest.h>

#include "app/settings.hpp"
#include "app/shared_states.hpp"
#include "core/app.hpp"
#include "llm/state.hpp"
#include "platform/sysinfo.hpp"
#include "support/temp_home.hpp"

namespace vellumly::app {
namespace {

namespace fs = std::filesystem;

// Not __FILE__: the shared compiler cache rewrites it relative to the build folder.
const fs::path kGolden = fs::path(VELLUMLY_TESTS_DIR) / "app" / "golden" / "diagnostics_report.txt";

// Both ends are included and the last line also gets its break, so callers that expect a trimmed
// tail cut one character off.
std::string lines(int from, int to, const std::string& eol = "\n") {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + eol;
  return out;
}

TEST(Diagnostics, ReportMatchesTheGoldenFile) {
  testing::TempHome home;
  const fs::path engine = home.app_data() / "engine";
  testing::write_file(engine / "engine-release.txt", "  b4567 (cpu avx2)\n\n");
  testing::write_file(engine / "accel-verdict.json", "\n{\n  \"/models/a.gguf\": {\"rung\": \"cpu\"}\n}\n");
  const std::string key = "0123456789abcdef0123456789abcdef";
  // Here the key can be recognised by what precedes it, the option or the Bearer word. The key in
  // the embedding log has no such marker and is known only through register_engine_key.
  testing::write_file(engine / "chat-server.log", "main: server listening\r\nmain: args --api-key " + key +
                                                      " --port 8080\r\nrequest Authorization: Bearer " + key + "\r\n");
  // The previous log is missing; the embedding log names a key registered by the engine.
  register_engine_key("feedfacefeedfacefeedfacefeedface");
  testing::write_file(engine / "embed-server.log", "embed: ready feedfacefeedfacefeedfacefeedface done\n");

  core::App app({"vellumly"}, settings_from_env());
  register_shared_states(app.states());
  std::string golden = testing::read_file(kGolden);
  // The amount of memory differs between machines, so the 8 characters of "{ram_gb}" give way to
  // this machine's whole GiB. A golden file without the placeholder makes replace() throw.
  golden.replace(golden.find("{ram_gb}"), 8, std::to_string(platform::total_physical_memory() / 1073741824ull));
  EXPECT_EQ(build_diagnostics_report(app), golden);
}

TEST(Diagnostics, WithNoEngineEveryValueIsEmpty) {
  testing::TempHome home;
  // The shared states are deliberately left unregistered here, so the report must also cope with
  // finding no acceleration state.
  core::App app({"vellumly"}, settings_from_env());
  const std::string report = build_diagnostics_report(app);
  EXPECT_NE(report.find("\nengine_release: \nacceleration: not started this session\nacceleration_verdict: \n"),
            std::string::npos);
  EXPECT_TRUE(report.ends_with("lines) ---\n\n--- embedding engine log (last 100 lines) ---\n\n")) << report;
  EXPECT_EQ(report.find('\r'), std::string::npos);
}

TEST(Diagnostics, TheAccelerationLineReadsWhatTheLastEngineStartSetUp) {
  testing::TempHome home;
  core::App app({"vellumly"}, settings_from_env());
  register_shared_states(app.states());
  // The report reads this same object on each build, so set() between two reports is enough to
  // change the line.
  auto& accel = *app.states().find<llm::AccelState>();
  const std::pair<llm::AccelInfo, std::string> cases[] = {
      {{"cpu", std::nullopt}, "\nacceleration: cpu\n"},
      {{"gpu", "Radeon RX 7600"}, "\nacceleration: gpu (Radeon RX 7600)\n"},
  };
  for (const auto& [info, line] : cases) {
    accel.set(info);
    EXPECT_NE(build_diagnostics_report(app).find(line), std::string::npos) << line;
  }
}

TEST(Diagnostics, RamIsWholeGibibytesRoundedDown) {
  DiagnosticsFacts f;
  // 17179869183 is one byte short of 16 GiB and must give 15, while 34359738368 is exactly 32 GiB.
  for (auto [bytes, gb] : std::vector<std::pair<std::uint64_t, std::string>>{
           {34359738368ull, "32"}, {17179869183ull, "15"}, {0, "0"}}) {
    f.ram_bytes = bytes;
    EXPECT_NE(format_diagnostics_report(f).find("\nram_gb: " + gb + "\n"), std::string::npos) << bytes;
  }
}

TEST(LogTail, KeepsTheLastHundredLinesWithinTheByteLimit) {
  const std::string three_bytes = "\xe2\x82\xac";  // €
  // Sized for the 8192-byte limit. With the euro sign right before it, the tail begins at the
  // sign's second byte, and the two leftover bytes go, leaving 8190. With "y" in between, it
  // begins at the third byte, and dropping that leaves 8191.
  const std::string long_line(8190, 'x');
  struct Case {
    std::string name, text, expected;
  };
  const std::vector<Case> cases = {
      {"150 lines", lines(1, 150), lines(51, 150).substr(0, lines(51, 150).size() - 1)},
      {"CR LF", lines(1, 3, "\r\n"), "line 1\nline 2\nline 3"},
      {"no final break", "a\nb", "a\nb"},
      {"empty", "", ""},
      {"lone CR inside a line stays", "a\rb\n", "a\rb"},
      // The 8192-byte cut falls inside the euro sign: it is dropped whole.
      {"cut at a character", "head\n" + three_bytes + long_line, long_line},
      {"cut between characters", "head\n" + three_bytes + "y" + long_line, "y" + long_line},
  };
  for (const auto& c : cases) {
    std::string tail = tail_log_text(c.text);
    EXPECT_EQ(tail, c.expected) << c.name;
    EXPECT_LE(tail.size(), kLogTailBytes) << c.name;
  }
}

TEST(LogTail, UnreadableOrInvalidFilesGiveNothing) {
  testing::TempHome home;
  // One invalid UTF-8 sequence empties the whole tail, including the good line before it.
  testing::write_file(home.root() / "bad.log", "ok\n\xff\xfe\n");
  EXPECT_EQ(tail_log_file(home.root() / "bad.log"), "");
  EXPECT_EQ(tail_log_file(home.root() / "missing.log"), "");
  EXPECT_EQ(tail_log_file(home.root()), "");  // a folder
}

TEST(LogTail, EngineKeysAreRedacted) {
  // Only the key is replaced: the option, its quotes or equals sign and whatever follows stay
  // readable.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--api-key abc123 --port 1", "--api-key [redacted] --port 1"},
      {"--api-key=abc123", "--api-key=[redacted]"},
      {"\"--api-key\", \"abc123\"", "\"--api-key\", \"[redacted]\""},
      {"Authorization: Bearer abc123\n", "Authorization: Bearer [redacted]\n"},
      {"nothing secret", "nothing secret"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_engine_keys(in), out) << in;
}

}  // namespace
}  // namespace vellumly::app
