// Saving a staged import as a note with its image folder, and dropping it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "convert/fixtures.hpp"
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

// Gives a test an app whose converter is a shell script with fixed output, so stage() yields a
// staged import that finalize() can save. Each test gets a fresh fixture, with its own home and
// app.
class Finalising : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script takes the Markdown output path as its fourth argument and puts the images and
    // manifest.json beside it. The manifest's nonce tk matches the __ASSETS_tk__ placeholder in
    // the links; img-9.png has a link but no manifest entry.
    const fs::path converter = home_.root() / "res/binaries/vellum-convert/vellum-convert";
    // Stages img-1.png and img-2.png, with a link to each and one to an image it never wrote.
    write_file(converter, R"SH(#!/bin/bash
work="$(dirname "$4")"
printf 'one' > "$work/img-1.png"; printf 'two' > "$work/img-2.png"
printf '{"nonce":"tk","images":[{"name":"img-1.png","path":"%s/img-1.png"},{"name":"img-2.png","path":"%s/img-2.png"}]}' "$work" "$work" > "$work/manifest.json"
printf '# Doc\n\n![first](__ASSETS_tk__/img-1.png)\n![second](__ASSETS_tk__/img-2.png)\n![lost](__ASSETS_tk__/img-9.png)\n' > "$4"
echo '{"ok":true,"meta":{"images":2}}'
)SH");
    fs::permissions(converter, fs::perms(0755));
    write_file(home_.home() / "doc.docx", "x");
    // Has to exist beforehand: saving into a missing folder is an error, not a reason to create
    // it.
    fs::create_directories(notes());
  }

  fs::path notes() const { return home_.home() / "Notes"; }

  // Converts and answers {import_id, markdown}.
  std::pair<std::string, std::string> stage() {
    const auto o = call_command(*app_, "convert_to_markdown", Json{{"inputPath", (home_.home() / "doc.docx").string()}});
    EXPECT_EQ(o.kind, core::Outcome::Kind::Ok) << o.value.dump();
    return {o.value.value("import_id", ""), o.value.value("markdown", "")};
  }

  fs::path staging(const std::string& id) const { return home_.app_data() / "vellum-import-staging" / id; }

  core::Outcome finalize(const std::string& id, const std::string& dest, const std::string& content) {
    return call_command(*app_, "finalize_import", Json{{"importId", id}, {"destPath", dest}, {"content", content}});
  }

  // The (ok) prefix keeps an unexpected success from matching an error text and shows its payload
  // in the test output.
  static std::string message(const core::Outcome& o) {
    return o.kind == core::Outcome::Kind::Error ? o.value.value("message", "") : "(ok) " + o.value.dump();
  }

  // Must be declared before app_, whose initialiser reads home_.root(); it is then also destroyed
  // after app_.
  TempHome home_;
  ImportApp app_{home_.root() / "res"};
};

// The lost link is removed but its line break stays, hence the two newlines at the end. In
// Markdown, angle brackets let a link target contain spaces.
constexpr const char* kLinked =
    "# Doc\n\n![first](<Report.assets/img-1.png>)\n![second](<Report.assets/img-2.png>)\n\n";

TEST_F(Finalising, WritesTheNoteMovesTheImagesAndRemovesTheStaging) {
  const auto [id, markdown] = stage();
  const fs::path note = notes() / "Report.md";
  const auto o = finalize(id, note.string(), markdown);
  ASSERT_EQ(o.kind, core::Outcome::Kind::Ok) << o.value.dump();
  // planned counts images that exist, not links: the text has three links, but only two have a
  // file behind them.
  EXPECT_EQ(o.value.dump(), R"({"assets_folder":"Report.assets","moved":2,"planned":2})");
  EXPECT_EQ(read_file(note), kLinked);
  EXPECT_EQ(read_file(notes() / "Report.assets/img-1.png"), "one");
  EXPECT_EQ(read_file(notes() / "Report.assets/img-2.png"), "two");
  EXPECT_FALSE(fs::exists(staging(id)));
  // A new note gets the usual mode, not the temporary file's private one.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st{};
  ASSERT_EQ(::stat(note.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  // rfind from position 0 returns 0 only if the name starts with the prefix, so this catches
  // temporary files left in the notes folder.
  for (const auto& e : fs::directory_iterator(notes())) EXPECT_NE(e.path().filename().string().rfind(".vellum-import-", 0), 0u);
  // The import is finished: a second save of it has expired.
  EXPECT_EQ(message(finalize(id, note.string(), markdown)), "This import has expired; please try again.");
}

TEST_F(Finalising, ImageFolderNamesFollowTheNoteStem) {
  // Only the last extension is dropped, so notes.tar.md keeps notes.tar. A leading dot does not
  // start an extension, so .md stays whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"notes.tar.md", "notes.tar.assets"}, {".md", ".md.assets"}, {"plain", "plain.assets"}};
  for (const auto& [name, folder] : cases) {
    // A successful save uses up the import, so each name needs a new one.
    const auto [id, markdown] = stage();
    const auto o = finalize(id, (notes() / name).string(), markdown);
    ASSERT_EQ(o.kind, core::Outcome::Kind::Ok) << name << o.value.dump();
    EXPECT_EQ(o.value["assets_folder"], folder);
    EXPECT_TRUE(fs::is_regular_file(notes() / folder / "img-2.png")) << name;
    EXPECT_NE(read_file(notes() / name).find("](<" + folder + "/img-1.png>)"), std::string::npos) << name;
  }
}

TEST_F(Finalising, AnImageNeverReplacesOneAlreadyInTheFolder) {
  // img-1.png and the next choice, img-1-2.png, are both taken, so the staged image must go on to
  // img-1-3.png and its link in the note has to follow the new name.
  write_file(notes() / "Report.assets/img-1.png", "mine");
  write_file(notes() / "Report.assets/img-1-2.png", "mine too");
  const auto [id, markdown] = stage();
  const auto o = finalize(id, (notes() / "Report.md").string(), markdown);
  ASSERT_EQ(o.kind, core::Outcome::Kind::Ok) << o.value.dump();
  EXPECT_EQ(o.value["moved"], 2);
  EXPECT_EQ(read_file(notes() / "Report.assets/img-1.png"), "mine");
  EXPECT_EQ(read_file(notes() / "Report.assets/img-1-2.png"), "mine too");
  EXPECT_EQ(read_file(notes() / "Report.assets/img-1-3.png"), "one");
  EXPECT_EQ(read_file(notes() / "Report.assets/img-2.png"), "two");
  EXPECT_EQ(read_file(notes() / "Report.md"),
            "# Doc\n\n![first](<Report.assets/img-1-3.png>)\n![second](<Report.assets/img-2.png>)\n\n");
}

TEST_F(Finalising, FailuresBeforeTheNoteIsWrittenHandTheImportBack) {
  // One import serves the whole test; the save at the end can work only if none of the failures
  // used it up.
  const auto [id, markdown] = stage();
  const fs::path note = notes() / "Report.md";
  struct Case {
    std::string dest;
    std::string message;
  };
  // The NUL is appended as a one-character string because a plain literal converted to std::string
  // would stop at it. A relative path and the root are refused as locations, while a final .. is
  // refused as a file name.
  const std::vector<Case> cases = {
      {note.string() + std::string(1, '\0') + "x", "Invalid save location."},
      {"Report.md", "Invalid save location."},
      {"/", "Invalid save location."},
      {(notes() / "..").string(), "Invalid file name."},
      {(notes() / "missing-folder/Report.md").string(), "Could not write the note."},
      {notes().string(), "Could not save the note."},
  };
  for (const auto& c : cases) EXPECT_EQ(message(finalize(id, c.dest, markdown)), c.message) << c.dest;
  // A file where the image folder belongs: nothing is written, and once it is gone a retry works.
  write_file(notes() / "Report.assets", "in the way");
  EXPECT_EQ(message(finalize(id, note.string(), markdown)),
            "Could not create the image folder: a file or link with that name already exists.");
  // The clash is found before the note is written, so no note is left pointing at images that were
  // not moved.
  EXPECT_FALSE(fs::exists(note));
  fs::remove(notes() / "Report.assets");
  // A link to a real directory is refused just like a plain file, not followed into home.
  fs::create_symlink(home_.home(), notes() / "Report.assets");
  EXPECT_EQ(message(finalize(id, note.string(), markdown)),
            "Could not create the image folder: a file or link with that name already exists.");
  fs::remove(notes() / "Report.assets");
  const auto o = finalize(id, note.string(), markdown);
  ASSERT_EQ(o.kind, core::Outcome::Kind::Ok) << o.value.dump();
  EXPECT_EQ(read_file(note), kLinked);
  EXPECT_FALSE(fs::exists(staging(id)));
}

TEST_F(Finalising, AReplacedNoteKeepsItsMode) {
  const fs::path note = notes() / "Report.md";
  write_file(note, "old");
  // 0640 differs from the 0644 a new note gets under a umask of 022, so a replacement that lost
  // the old mode would show.
  fs::permissions(note, fs::perms(0640));
  const auto [id, markdown] = stage();
  ASSERT_EQ(finalize(id, note.string(), markdown).kind, core::Outcome::Kind::Ok);
  EXPECT_EQ(read_file(note), kLinked);
  EXPECT_EQ(fs::status(note).permissions() & fs::perms::all, fs::perms(0640));
}

TEST_F(Finalising, StagedImagesThatVanishedAreLeftOutAndTheirLinksGo) {
  const auto [id, markdown] = stage();
  fs::remove(staging(id) / "img-1.png");
  fs::remove(staging(id) / "img-2.png");
  const auto o = finalize(id, (notes() / "Report.md").string(), markdown);
  // With nothing to move, the answer still names the folder, although it is not created.
  EXPECT_EQ(o.value.dump(), R"({"assets_folder":"Report.assets","moved":0,"planned":0})");
  // Each of the three link lines leaves its line break: two after the heading plus three makes
  // five.
  EXPECT_EQ(read_file(notes() / "Report.md"), "# Doc\n\n\n\n\n");
  EXPECT_FALSE(fs::exists(notes() / "Report.assets"));
  EXPECT_FALSE(fs::exists(staging(id)));
}

TEST_F(Finalising, DiscardForgetsTheImportAndItsFiles) {
  // An id that was not staged is answered with null, the same as a live one, so the reply does not
  // tell whether anything was dropped.
  EXPECT_TRUE(call_command(*app_, "discard_import", Json{{"importId", "12345"}}).value.is_null());
  const auto [id, markdown] = stage();
  ASSERT_TRUE(fs::exists(staging(id)));
  EXPECT_TRUE(call_command(*app_, "discard_import", Json{{"importId", id}}).value.is_null());
  EXPECT_FALSE(fs::exists(staging(id)));
  EXPECT_EQ(message(finalize(id, (notes() / "Report.md").string(), markdown)),
            "This import has expired; please try again.");
  EXPECT_FALSE(fs::exists(notes() / "Report.md"));
}

}  // namespace
}  // namespace vellumly::convert
