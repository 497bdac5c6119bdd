// The conversion command and pipeline, driven through the command table with scripted
// converters in a resource folder of the test's own.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "app/exit.hpp"
#include "app/settings.hpp"
#include "app/shared_states.hpp"
#include "convert/fixtures.hpp"
#include "convert/settings.hpp"
#include "support/commands.hpp"

namespace vellumly::convert {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::ImportApp;
using vellumly::testing::call_command;
using vellumly::testing::read_file;
using vellumly::testing::TempHome;
using vellumly::testing::write_file;

// A converter script; $4 is the output file, its folder the work folder.
class ScriptedConverter : public ::testing::Test {
 protected:
  fs::path resources() const { return home_.root() / "res"; }
  fs::path input() const { return home_.home() / "doc.pdf"; }

  // The scripts do not read the input. It only has to exist, with an accepted extension, to get
  // past the checks made before the converter starts.
  void SetUp() override { write_file(input(), "%PDF-1.4 not really\n"); }

  // Installs the script where the application looks for its converter. Calling it again replaces
  // the script, and an application already running picks up the new one at its next conversion.
  // The prologue gives each body $out, the Markdown file to write, and $work, the folder that
  // holds it.
  void script(const std::string& body) {
    const fs::path path = resources() / "binaries/vellum-convert/vellum-convert";
    write_file(path, "#!/bin/bash\nout=\"$4\"; work=\"$(dirname \"$4\")\"\n" + body + "\n");
    // Without the execute bits the script could not be started.
    fs::permissions(path, fs::perms(0755));
  }

  core::Outcome convert(ImportApp& app, const std::string& path) {
    return call_command(*app, "convert_to_markdown", Json{{"inputPath", path}});
  }
  core::Outcome convert(ImportApp& app) { return convert(app, input().string()); }

  // Any answer that is not an error object gives an empty string, so a comparison with an expected
  // code fails without throwing.
  static std::string code(const core::Outcome& o) {
    return o.kind == core::Outcome::Kind::Error && o.value.is_object() ? o.value.value("code", "") : "";
  }
  // An answer that is not an error object is returned as its JSON text, so a failed comparison
  // shows what came back.
  static std::string message(const core::Outcome& o) {
    return o.kind == core::Outcome::Kind::Error && o.value.is_object() ? o.value.value("message", "") : o.value.dump();
  }

  // Folders the runs left in the data folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    // A missing data folder gives an empty list. Matching the prefix alone leaves out the staging
    // folder and the marker files the scripts put beside their work folder.
    for (const auto& e : fs::directory_iterator(home_.app_data(), ec)) {
      if (e.path().filename().string().rfind("vellum-convert-", 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }

  // Returns void because ASSERT_TRUE can only be used in a function that does. The limit turns a
  // script that never starts into a failure instead of a hang.
  static void wait_for_file(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(path)) << path;
  }

  // GoogleTest builds a fresh fixture for each test, so no test sees the folders or scripts of
  // another. As a member it also outlives the applications, which are locals of the test bodies.
  TempHome home_;
};

// Expected whenever the converter leaves no usable status line.
constexpr const char* kGeneric = "Something went wrong while converting this document.";

TEST_F(ScriptedConverter, StatusLineAndOutputDecideTheAnswer) {
  struct Case {
    std::string name;
    std::string body;
    std::string code;  // empty: success
    std::string message_or_markdown;
  };
  // Put in front of bodies that should fail because of their status, so that a missing output file
  // cannot be the cause.
  const std::string ok = R"(printf '# Hi\n' > "$out"; )";
  // The last line starting with a brace is the status: "done" after it is ignored, but "{oops"
  // after a good status spoils the run. A status outweighs the exit code, both ways: exit 3 after
  // ok succeeds, exit 0 without a status fails. Standard output is limited: 1,100,000 bytes exceed
  // 1 MiB (1,048,576), so the status behind them is lost, while 5,000,000 bytes on standard error
  // do no harm. An empty output file is a valid, empty result; a missing or non-UTF-8 one is not.
  const std::vector<Case> cases = {
      {"progress before, plain text after", ok + R"(echo 10%; echo '{"ok":true}'; echo done)", "", "# Hi\n"},
      {"the later brace line decides", ok + R"(echo '{"ok":true}'; echo '{oops')", "ConversionFailed", kGeneric},
      {"spaces and CRLF around the line", ok + R"(printf '  {"ok":true}  \r\n')", "", "# Hi\n"},
      {"text after the object", ok + R"(echo '{"ok":true} done')", "ConversionFailed", kGeneric},
      {"more than 1 MiB before the status", ok + R"(head -c 1100000 /dev/zero | tr '\0' x; echo; echo '{"ok":true}')",
       "ConversionFailed", kGeneric},
      {"megabytes on standard error", ok + R"(head -c 5000000 /dev/zero >&2; echo '{"ok":true}')", "", "# Hi\n"},
      {"a failing exit code after ok", ok + R"(echo '{"ok":true}'; exit 3)", "", "# Hi\n"},
      {"exit 0 without a status", ok + "exit 0", "ConversionFailed", kGeneric},
      {"encrypted", R"(echo '{"ok":false,"error":"Encrypted","detail":"x"}')", "Encrypted",
       "This document is password protected. Remove the protection and try again."},
      {"empty result", R"(echo '{"ok":false,"error":"EmptyResult"}')", "EmptyResult",
       "No readable text found. This looks like a scanned document or image. Use an OCR tool to extract its text "
       "first, then import that."},
      {"a detail without a code", R"(echo '{"ok":false,"detail":"The file is damaged."}')", "ConversionFailed",
       "Could not convert this document. The file is damaged."},
      {"ok with error and detail", ok + R"(echo '{"ok":true,"error":"Encrypted","detail":"d"}')", "", "# Hi\n"},
      {"an empty out.md", R"(: > "$out"; echo '{"ok":true}')", "", ""},
      {"no out.md", R"(echo '{"ok":true}')", "ConversionFailed", "Could not read the converted document."},
      {"out.md not UTF-8", R"(printf '\xff\xfe' > "$out"; echo '{"ok":true}')", "ConversionFailed",
       "Could not read the converted document."},
  };
  // One application serves all cases, which also shows that a failed conversion does not affect
  // the next one.
  ImportApp app(resources());
  for (const auto& c : cases) {
    script(c.body);
    const auto o = convert(app);
    if (c.code.empty()) {
      ASSERT_EQ(o.kind, core::Outcome::Kind::Ok) << c.name << ": " << o.value.dump();
      EXPECT_EQ(o.value["markdown"], c.message_or_markdown) << c.name;
    } else {
      EXPECT_EQ(code(o), c.code) << c.name;
      EXPECT_EQ(message(o), c.message_or_markdown) << c.name;
    }
  }
  // Checked after successes and failures alike: a run removes its work folder however it ends.
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ScriptedConverter, ResultCarriesTheStatusFiguresInOrder) {
  // The manifest names a picture that does exist in the work folder. The status line has no
  // "images" figure, though, so the answer must still report none. Comparing the whole JSON text
  // also fixes the order of the keys.
  script(R"(printf 'text' > "$out"; printf '{"name":"a.png","path":"%s/a.png"}' "$work" > /dev/null
echo x > "$work/a.png"; printf '{"nonce":"n","images":[{"name":"a.png","path":"%s/a.png"}]}' "$work" > "$work/manifest.json"
echo '{"ok":true,"meta":{"chars":4,"warnings":["w1","w2"]}}')");
  ImportApp app(resources());
  const auto o = convert(app);
  ASSERT_EQ(o.kind, core::Outcome::Kind::Ok) << o.value.dump();
  // Without an image count the manifest is never read.
  EXPECT_EQ(o.value.dump(), R"({"markdown":"text","chars":4,"warnings":["w1","w2"],"image_count":0,"import_id":null})");
}

// No script is installed here: the resource folder is set, but there is no program at the expected
// path. An application with no resource folder at all gives a different message.
TEST_F(ScriptedConverter, AMissingConverterCannotStart) {
  ImportApp app(resources());
  EXPECT_EQ(message(convert(app)), "The document converter could not start.");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ScriptedConverter, ConverterRunsInItsFolderAndSeesPdfToolsOnlyWhenShipped) {
  // The script returns its surroundings through the error detail, which the application appends to
  // its message. "${VAR-unset}" prints "unset" only if the variable is absent; one that is set but
  // empty would show as "[]".
  script(R"(echo "{\"ok\":false,\"detail\":\"[$PWD][${VELLUM_POPPLER_DIR-unset}]\"}")");
  ImportApp app(resources());
  const std::string folder = (resources() / "binaries/vellum-convert").string();
  EXPECT_EQ(message(convert(app)), "Could not convert this document. [" + folder + "][unset]");
  // This also creates the folders above it, so the poppler folder now exists and still must not be
  // announced.
  fs::create_directories(resources() / "binaries/poppler/bin/pdftohtml");  // a folder is no tool
  EXPECT_EQ(message(convert(app)), "Could not convert this document. [" + folder + "][unset]");
  // The folder has to go first, because a file cannot be written over it.
  fs::remove(resources() / "binaries/poppler/bin/pdftohtml");
  // An empty file is enough to count as the tool. The variable then holds the folder two levels
  // above it, binaries/poppler.
  write_file(resources() / "binaries/poppler/bin/pdftohtml", "");
  EXPECT_EQ(message(convert(app)),
            "Could not convert this document. [" + folder + "][" + (resources() / "binaries/poppler").string() + "]");
}

// Long enough for the script to start its child and write its id on a busy machine.
constexpr std::chrono::milliseconds kScriptTimeLimit{2'000};

TEST_F(ScriptedConverter, TimeLimitEndsTheWholeGroup) {
  // The background sleep must die with the script, so ending the script alone is not enough. Its
  // id goes to the parent of the work folder, where it outlives the run. The partial output shows
  // that text already written does not turn a timeout into a success.
  script(R"(sleep 1000 & echo $! > "$work/../child.pid"; printf '# partial' > "$out"; sleep 1000)");
  ImportApp app(resources(), kScriptTimeLimit);
  const auto o = convert(app);
  EXPECT_EQ(code(o), "Timeout");
  EXPECT_EQ(message(o), "Conversion timed out. The document may be very large or complex.");
  // std::stoi stops at the newline that echo wrote after the number.
  const int child = std::stoi(read_file(home_.app_data() / "child.pid"));
  // The kill returns before the process has ended, so this polls instead of looking once.
  EXPECT_TRUE(testing::process_ends(child));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ScriptedConverter, AChildLeftHoldingTheOutputDoesNotHoldTheRun) {
  // The background sleep inherits standard output and keeps the pipe open for 1000 seconds. A run
  // that waited for end of file, and not for the converter to exit, would hang on it.
  script(R"(sleep 1000 & echo $! > "$work/../child.pid"; printf 'done' > "$out"; echo '{"ok":true}')");
  ImportApp app(resources(), std::chrono::seconds(60));
  const auto start = std::chrono::steady_clock::now();
  const auto o = convert(app);
  ASSERT_EQ(o.kind, core::Outcome::Kind::Ok) << o.value.dump();
  // The bound lies well under the 60 second limit, so a run that merely waited for its time limit
  // cannot pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The child is ended after a successful run too, not just after a timeout or a cancel.
  EXPECT_TRUE(testing::process_ends(std::stoi(read_file(home_.app_data() / "child.pid"))));
}

TEST_F(ScriptedConverter, OnlyManifestEntriesInsideTheWorkFolderAreStaged) {
  const fs::path outside = home_.home() / "secret.png";
  write_file(outside, "outside");
  // Only the first of the eight entries may be staged: "$work/./good.png" stays inside once
  // resolved. The others are a reserved device name on Windows, a relative path, a symbolic link,
  // a folder, an absolute path outside, a path that climbs out with "..", and a second "good.png".
  // The JSON marker is unquoted, so the shell fills in $work.
  script(R"(printf 'md' > "$out"
mkdir "$work/dir"; echo good > "$work/good.png"; echo dev > "$work/con.png"; echo rel > "$work/rel.png"
ln -s ")" + outside.string() + R"(" "$work/link.png"
cat > "$work/manifest.json" <<JSON
{"nonce":"tok","images":[
 {"name":"good.png","path":"$work/./good.png"},
 {"name":"con.png","path":"$work/con.png"},
 {"name":"rel.png","path":"rel.png"},
 {"name":"link.png","path":"$work/link.png"},
 {"name":"dir.png","path":"$work/dir"},
 {"name":"out.png","path":")" + outside.string() + R"("},
 {"name":"escape.png","path":"$work/../../../home/secret.png"},
 {"name":"good.png","path":"$work/rel.png"}]}
JSON
echo '{"ok":true,"meta":{"images":8}}')");
  ImportApp app(resources());
  const auto o = convert(app);
  ASSERT_EQ(o.kind, core::Outcome::Kind::Ok) << o.value.dump();
  // The status claims 8 images, but the answer counts the ones actually staged.
  EXPECT_EQ(o.value["image_count"], 1);
  ASSERT_TRUE(o.value["import_id"].is_string());
  const std::string id = o.value["import_id"];
  // The id becomes a folder name, and digits alone cannot form a path.
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
  const fs::path staging = home_.app_data() / "vellum-import-staging" / id;
  std::vector<std::string> staged;
  for (const auto& e : fs::directory_iterator(staging)) staged.push_back(e.path().filename().string());
  EXPECT_EQ(staged, std::vector<std::string>{"good.png"});
  // The repeated entry pointed at rel.png, which holds "rel". Finding "good" shows that the first
  // entry of a name wins.
  EXPECT_EQ(read_file(staging / "good.png"), "good\n");
  // The file outside was neither moved nor written through the link.
  EXPECT_EQ(read_file(outside), "outside");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ScriptedConverter, NoUsableImageLeavesNoImportAndNoStagingFolder) {
  // Both entries are unusable: one path is a folder, and the other has a reserved name and a file
  // that does not exist. The conversion still succeeds, because the text does not depend on its
  // pictures.
  script(R"(printf 'md' > "$out"; mkdir "$work/dir"
printf '{"nonce":"t","images":[{"name":"a.png","path":"%s/dir"},{"name":"nul","path":"%s/x"}]}' "$work" "$work" > "$work/manifest.json"
echo '{"ok":true,"meta":{"images":2}}')");
  ImportApp app(resources());
  const auto o = convert(app);
  ASSERT_EQ(o.kind, core::Outcome::Kind::Ok) << o.value.dump();
  EXPECT_EQ(o.value["image_count"], 0);
  EXPECT_TRUE(o.value["import_id"].is_null());
  const fs::path root = home_.app_data() / "vellum-import-staging";
  // Either state is accepted: the staging root never made, or made and left empty.
  EXPECT_TRUE(!fs::exists(root) || fs::is_empty(root));
}

TEST_F(ScriptedConverter, InputIsCheckedBeforeTheConverterRuns) {
  script(R"(printf 'ok' > "$out"; echo '{"ok":true}')");
  const fs::path dir = home_.home() / "docs";
  fs::create_directories(dir / "folder.pdf");
  write_file(dir / "Report.PDF", "x");
  // By the filesystem library's rules ".pdf" is a name without an extension, and "report.pdf.bak"
  // has the extension ".bak".
  for (const char* name : {"report.pdf.bak", "README", ".pdf", "notes.md"}) write_file(dir / name, "x");
  fs::create_symlink(dir / "Report.PDF", dir / "link.pdf");
  // The limit is 300 x 1024 x 1024 = 314,572,800 bytes. The first file has exactly that size and
  // must pass; the second has one byte more and must not.
  for (const auto& [name, size] : {std::pair{"big.pdf", 314'572'800}, std::pair{"bigger.pdf", 314'572'801}}) {
    // resize_file needs an existing file, so an empty one is made first.
    std::ofstream(dir / name).close();
    fs::resize_file(dir / name, size);  // sparse: no disk space taken
  }
  struct Case {
    std::string path;
    std::string code;
    std::string message;
  };
  const std::string not_found = "That file could not be found.";
  // Report.PDF shows that the case of the extension does not matter. The link points at that same
  // accepted file, so its refusal concerns the link itself. In the last case a zero byte follows a
  // valid path: system calls would stop at it and find the file, so the text has to be checked
  // before it is used as a path.
  const std::vector<Case> cases = {
      {(dir / "Report.PDF").string(), "", ""},
      {(dir / "big.pdf").string(), "", ""},
      {(dir / "bigger.pdf").string(), "InputTooLarge",
       "This document is too large to import (limit 300 MB). Try splitting it into smaller files."},
      {(dir / "link.pdf").string(), "ConversionFailed", not_found},
      {(dir / "folder.pdf").string(), "ConversionFailed", not_found},
      {(dir / "missing.pdf").string(), "ConversionFailed", not_found},
      {(dir / "report.pdf.bak").string(), "UnsupportedFormat", "Vellumly cannot convert this file type yet."},
      {(dir / "README").string(), "UnsupportedFormat", "Vellumly cannot convert this file type yet."},
      {(dir / ".pdf").string(), "UnsupportedFormat", "Vellumly cannot convert this file type yet."},
      {(dir / "Report.PDF").string() + std::string(1, '\0'), "ConversionFailed", "That file path is not valid."},
  };
  ImportApp app(resources());
  for (const auto& c : cases) {
    const auto o = convert(app, c.path);
    if (c.code.empty()) {
      EXPECT_EQ(o.kind, core::Outcome::Kind::Ok) << c.path << ": " << o.value.dump();
    } else {
      EXPECT_EQ(code(o), c.code) << c.path;
      EXPECT_EQ(message(o), c.message) << c.path;
    }
  }
  // Without a resource folder there is no converter to run.
  core::Settings settings = app::settings_from_env();
  // Default settings, with no resource folder filled in. The input is the valid document from
  // SetUp, so the refusal comes from the missing folder alone.
  settings.set(ConvertSettings{});
  core::App bare({"vellumly"}, std::move(settings));
  app::register_shared_states(bare.states());
  EXPECT_EQ(message(call_command(bare, "convert_to_markdown", Json{{"inputPath", input().string()}})),
            "The document converter is not installed.");
  // This application is not wrapped in ImportApp, whose destructor would otherwise do this.
  bare.shutdown();
}

TEST_F(ScriptedConverter, OneConversionAtATime) {
  // The script holds the conversion open between two marker files: it creates "started", then
  // loops until the test creates "go". Both lie in the data folder, beside the work folder.
  script(R"(touch "$work/../started"; while [ ! -e "$work/../go" ]; do sleep 0.02; done
printf 'first' > "$out"; echo '{"ok":true}')");
  ImportApp app(resources());
  auto first = std::async(std::launch::async, [&] { return convert(app); });
  wait_for_file(home_.app_data() / "started");
  // Asked twice in a row, here and for the message: a refused request must not free the place held
  // by the first one.
  EXPECT_EQ(code(convert(app)), "Busy");
  EXPECT_EQ(message(convert(app)), "Another document is being converted. Cancel it first, then try again.");
  // A request that fails its own checks says so rather than "Busy".
  EXPECT_EQ(message(convert(app, home_.home().string())), "That file could not be found.");
  // This file stays in place, so the script of the last conversion passes its loop at once.
  write_file(home_.app_data() / "go", "");
  const auto o = first.get();
  ASSERT_EQ(o.kind, core::Outcome::Kind::Ok) << o.value.dump();
  EXPECT_EQ(o.value["markdown"], "first");
  fs::remove(home_.app_data() / "started");
  // The place is free again once the first conversion has answered.
  EXPECT_EQ(convert(app).kind, core::Outcome::Kind::Ok);
}

TEST_F(ScriptedConverter, CancelEndsTheConverterAndEverythingItStarted) {
  ImportApp app(resources());
  // Nothing runs: the cancel changes nothing for the next conversion.
  EXPECT_TRUE(call_command(*app, "cancel_conversion").value.is_null());
  script(R"(printf 'ok' > "$out"; echo '{"ok":true}')");
  // A cancel with nothing running must not be remembered, or this conversion would end as
  // cancelled.
  EXPECT_EQ(convert(app).kind, core::Outcome::Kind::Ok);

  // The id is written before "started" appears, so the test can rely on child.pid once the marker
  // is there. The final wait keeps the script alive until it is ended from outside.
  script(R"(sleep 1000 & echo $! > "$work/../child.pid"; touch "$work/../started"; wait)");
  auto running = std::async(std::launch::async, [&] { return convert(app); });
  wait_for_file(home_.app_data() / "started");
  EXPECT_TRUE(call_command(*app, "cancel_conversion").value.is_null());
  // The cancel command itself answers null; it is the blocked conversion that reports the
  // cancellation.
  const auto o = running.get();
  EXPECT_EQ(code(o), "Cancelled");
  EXPECT_EQ(message(o), "Conversion cancelled.");
  EXPECT_TRUE(testing::process_ends(std::stoi(read_file(home_.app_data() / "child.pid"))));
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace vellumly::convert

namespace vellumly::convert {
namespace {

TEST_F(ScriptedConverter, TheProgramsEndEndsARunningConversionAndItsTools) {
  ImportApp app(resources());
  script(R"(sleep 1000 & echo $! > "$work/../child.pid"; touch "$work/../started"; wait)");
  auto running = std::async(std::launch::async, [&] { return convert(app); });
  wait_for_file(home_.app_data() / "started");
  // The application's exit path must end the conversion by itself; no cancel command is sent here.
  app::on_exit(*app);
  // Well within the conversion's own time limit.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(code(running.get()), "Cancelled");
  EXPECT_TRUE(testing::process_ends(std::stoi(read_file(home_.app_data() / "child.pid"))));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ScriptedConverter, WithoutADataFolderItWorksInAPrivateTemporaryFolder) {
  // The script records its work folder two levels up, outside the private folder under test, so
  // the test can read afterwards where the conversion ran.
  script(R"(printf 'md' > "$out"; echo pic > "$work/a.png"; printf %s "$work" > "$work/../../work.txt"
printf '{"nonce":"t","images":[{"name":"a.png","path":"%s/a.png"}]}' "$work" > "$work/manifest.json"
echo '{"ok":true,"meta":{"images":1}}')");
  const fs::path temp = home_.root() / "tmp";
  fs::create_directories(temp);
  const char* old = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", temp.c_str(), 1);
  core::Settings settings = app::settings_from_env();
  // Taking the data folder away is what sends the conversion to the temporary folder. The
  // application is built by hand because ImportApp offers no way to change this setting.
  settings.data_dir.reset();
  ConvertSettings convert;
  convert.resource_dir = resources();
  settings.set(convert);
  core::App app({"vellumly"}, std::move(settings));
  app::register_shared_states(app.states());
  const auto o = call_command(app, "convert_to_markdown", Json{{"inputPath", input().string()}});
  app.shutdown();
  // TMPDIR is put back before the first assertion, since a failed ASSERT_EQ leaves the test at
  // once and later tests in this process would inherit the changed value. A variable that was not
  // set before is removed, not left empty.
  old ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
  ASSERT_EQ(o.kind, core::Outcome::Kind::Ok) << o.value.dump();
  // The name carries the effective user id, for example "vellumly-1000", so users sharing a
  // temporary folder get separate ones.
  const fs::path own = temp / ("vellumly-" + std::to_string(::geteuid()));
  // An exact comparison: any access for the group or others fails it, and so does a right the
  // owner lacks.
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::path(read_file(temp / "work.txt")).parent_path(), own);
  // Staged pictures go to the private folder as well and are still there after the application has
  // shut down.
  EXPECT_TRUE(fs::is_regular_file(own / "vellum-import-staging" / o.value["import_id"].get<std::string>() / "a.png"));
}

}  // namespace
}  // namespace vellumly::convert
