/*
 * Checks the reading commands: folder listings, strict and lenient text reads, previews with size
 * limits, and the existence test. The awkward inputs are made for real on disk, among them a named
 * pipe, sparse files of great size, a name that is not UTF-8 and links that lead nowhere. Failures
 * are compared by their whole text, so a change of wording in a command shows up here.
 */
#include "workspace/read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_io.hpp"
#include "workspace/constants.hpp"
#include "workspace/workspace_fixture.hpp"

namespace vellumly::workspace::testing {
namespace {

class ReadTest : public WorkspaceTest {
 protected:
  // A file of the given size whose bytes are never written (sparse), to test size limits cheaply.
  void sparse(const std::string& rel, off_t size) {
    // The ASSERT macros return from the function they stand in, so this helper must return void,
    // and a failure here does not by itself stop the calling test.
    int fd = ::open(p(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  // Keeps the order of the listing, so comparing the result checks sorting as well as content.
  std::vector<std::string> names(const Json& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["name"].get<std::string>());
    return out;
  }
};

TEST_F(ReadTest, ListsFoldersFirstThenNamesByByteOrderWithoutHiddenEntries) {
  fs::create_directories(dir / "lib/.git");
  fs::create_directories(dir / "lib/zeta");
  fs::create_directories(dir / "lib/Alpha");
  write("lib/b.md", "");
  write("lib/A.md", "");
  write("lib/notes.txt", "");
  write("lib/.hidden.md", "");
  write("lib/\xc3\xa9t\xc3\xa9.md", "");
  write("lib/b", "");  // a leading part of a longer name comes first
  // Upper case sorts before lower case in byte order, so "A.md" precedes "b". The accented name
  // starts with byte 0xc3, above all of ASCII, and comes last; comparing as signed characters
  // would put it first.
  EXPECT_EQ(names(ok("read_dir", {{"path", p("lib")}})),
            (std::vector<std::string>{"Alpha", "zeta", "A.md", "b", "b.md", "notes.txt", "\xc3\xa9t\xc3\xa9.md"}));
}

TEST_F(ReadTest, DirEntriesFollowLinksForKindButKeepTheirOwnPathAndTime) {
  fs::create_directories(dir / "lib/real");
  link("real", "lib/to-folder");
  link("nowhere", "lib/broken");
  write("lib/old.md", "");
  // A year before the epoch, so the time is negative. The listing reports it as 0 below, because
  // mtime_ms is unsigned.
  struct timespec times[2] = {{-86400 * 365, 0}, {-86400 * 365, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p("lib/old.md").c_str(), times, 0), 0);
  // A name that is not UTF-8 could not be named back by the page: it is left out.
  write(std::string("lib/bad\xff.md"), "");

  // The trailing slash must not show up doubled in the entry paths, which are compared below.
  Json entries = ok("read_dir", {{"path", p("lib") + "/"}});
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0]["name"], "real");
  EXPECT_EQ(entries[1]["name"], "to-folder");
  EXPECT_EQ(entries[1]["is_dir"], true);
  EXPECT_EQ(entries[1]["path"], p("lib/to-folder"));
  // A link that leads nowhere is still listed, as something that is not a folder, and so sorts
  // among the files.
  EXPECT_EQ(entries[2]["name"], "broken");
  EXPECT_EQ(entries[2]["is_dir"], false);
  EXPECT_EQ(entries[3]["name"], "old.md");
  EXPECT_EQ(entries[3]["mtime_ms"], 0u);
  // Fails if the value were in seconds, which would be about a thousand times smaller.
  EXPECT_GT(entries[0]["mtime_ms"].get<std::uint64_t>(), 1600000000000u);
  std::vector<std::string> keys;
  for (auto it = entries[0].begin(); it != entries[0].end(); ++it) keys.push_back(it.key());
  // The order of the keys matters here: a JSON object that sorted its keys would start with
  // "is_dir".
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "is_dir", "mtime_ms"}));

  EXPECT_EQ(err("read_dir", {{"path", p("missing")}}), "No such file or directory (os error 2)");
  EXPECT_EQ(err("read_dir", {{"path", p("lib/old.md")}}), "Not a directory (os error 20)");
}

TEST_F(ReadTest, StrictAndLenientTextReads) {
  write("bad.md", "ok \xff end");
  write("good.md", "caf\xc3\xa9\r\n");
  EXPECT_EQ(ok("read_file", {{"path", p("good.md")}}), Json("caf\xc3\xa9\r\n"));
  EXPECT_EQ(err("read_file", {{"path", p("bad.md")}}), "stream did not contain valid UTF-8");
  // The invalid byte 0xff becomes U+FFFD, which is ef bf bd in UTF-8, and the text around it is
  // kept.
  EXPECT_EQ(ok("read_markdown_file", {{"path", p("bad.md")}}), (Json{{"content", "ok \xef\xbf\xbd end"}}));
  EXPECT_EQ(err("read_file", {{"path", p("none.md")}}), "No such file or directory (os error 2)");
  EXPECT_EQ(err("read_markdown_file", {{"path", p("")}}), "Is a directory (os error 21)");
  EXPECT_EQ(err("read_file", {{"path", p("good.md") + std::string(1, '\0')}}), "That file path is not valid.");

  // Four paths give two rows. A file that cannot be read is skipped instead of failing the batch,
  // and so is bad.md, although the single lenient read accepts it. A path given twice yields two
  // rows.
  Json rows = ok("read_markdown_files", {{"paths", {p("good.md"), p("none.md"), p("bad.md"), p("good.md")}}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Json{{"path", p("good.md")}, {"name", "good.md"}, {"content", "caf\xc3\xa9\r\n"}}));
  EXPECT_EQ(rows[1]["path"], p("good.md"));
}

TEST_F(ReadTest, ReadingAPipeFailsInsteadOfBlocking) {
  // Nobody has the other end of the pipe open, so an ordinary open would wait without end. Error 6
  // on saving is what a non-blocking open for writing gives when a pipe has no reader.
  ASSERT_EQ(::mkfifo(p("pipe.md").c_str(), 0644), 0);
  EXPECT_EQ(err("read_file", {{"path", p("pipe.md")}}), "Invalid argument (os error 22)");
  EXPECT_EQ(err("read_file_binary", {{"path", p("pipe.md")}}), kCannotPreview);
  EXPECT_EQ(err("save_file", {{"path", p("pipe.md")}, {"content", "x"}}), "No such device or address (os error 6)");
}

TEST(PreviewLimit, DependsOnTheExtensionOnly) {
  // Case is ignored and the last extension decides. A leading dot starts a name, not an extension,
  // so ".md" has none, while "..md" is "." with the extension "md". The last literal is split
  // because "\xffd" would be read as one hex escape.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"a.md", kPreviewLimitKnown},
      {"A.PNG", kPreviewLimitKnown},
      {"page.Html", kPreviewLimitKnown},
      {"x.tar.webp", kPreviewLimitKnown},
      {"..md", kPreviewLimitKnown},
      {".md", kPreviewLimitOther},
      {"doc.pdf", kPreviewLimitOther},
      {"noext", kPreviewLimitOther},
      {"trailing.", kPreviewLimitOther},
      {"", kPreviewLimitOther},
      {"a.m\xff"
       "d",
       kPreviewLimitOther},
  };
  for (const auto& [name, limit] : cases) EXPECT_EQ(preview_limit(name), limit) << name;
}

TEST_F(ReadTest, AFileTooLargeToReadWholeIsRefusedByItsSizeBeforeAnyAllocation) {
  // Sparse: the size is there, the bytes are not.
  write("huge.md", "");
  ASSERT_EQ(::truncate(p("huge.md").c_str(), static_cast<off_t>(common::kReadWholeLimit) + 1), 0);
  const std::string text = "This file is too large to open: 1,073,741,825 bytes, more than the limit of 1,073,741,824 bytes.";
  EXPECT_EQ(err("read_file", {{"path", p("huge.md")}}), text);
  EXPECT_EQ(err("read_markdown_file", {{"path", p("huge.md")}}), text);
  EXPECT_EQ(ok("read_markdown_files", {{"paths", {p("huge.md")}}}), Json::array());
  // Comparing the present content with "expected" means reading the file, so the same limit stops
  // the save before it writes; the size check below shows the file was left alone.
  EXPECT_EQ(err("save_file_atomic", {{"path", p("huge.md")}, {"content", "x"}, {"expected", ""}}),
            std::string(kCouldNotVerify) + text);
  EXPECT_EQ(fs::file_size(dir / "huge.md"), common::kReadWholeLimit + 1);
}

TEST_F(ReadTest, PreviewsRefuseFoldersLinksAndFilesOverTheirLimit) {
  // Six bytes counted by hand, because the NUL would end the string early.
  write("pic.PNG", std::string("\x89PNG\0\x01", 6));
  auto o = run("read_file_binary", {{"path", p("pic.PNG")}});
  ASSERT_EQ(o.kind, Outcome::Kind::Bytes);
  EXPECT_EQ(o.bytes, (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 0, 1}));

  sparse("big.pdf", 400ll << 20);
  // Has the same 400 MiB as big.pdf and is refused like it: a bare ".md" has no extension and gets
  // the other limit.
  sparse(".md", 400ll << 20);
  sparse("edge.pdf", kPreviewLimitOther);
  sparse("over.pdf", kPreviewLimitOther + 1);
  EXPECT_EQ(err("read_file_binary", {{"path", p("big.pdf")}}), kTooLargeToPreview);
  EXPECT_EQ(err("read_file_binary", {{"path", p(".md")}}), kTooLargeToPreview);
  EXPECT_EQ(err("read_file_binary", {{"path", p("over.pdf")}}), kTooLargeToPreview);
  // The limit is inclusive: a file of exactly that size is returned whole, and one byte more is
  // refused.
  EXPECT_EQ(run("read_file_binary", {{"path", p("edge.pdf")}}).bytes.size(), kPreviewLimitOther);

  fs::create_directories(dir / "folder.png");
  link("pic.PNG", "link.png");
  EXPECT_EQ(err("read_file_binary", {{"path", p("folder.png")}}), kCannotPreview);
  // The link leads to pic.PNG, which was previewed above, so the refusal is due to the link itself
  // and not to its target.
  EXPECT_EQ(err("read_file_binary", {{"path", p("link.png")}}), kCannotPreview);
  EXPECT_EQ(err("read_file_binary", {{"path", p("none.png")}}), "No such file or directory (os error 2)");
}

TEST_F(ReadTest, PathExistsFollowsLinksAndNeverFails) {
  fs::create_directories(dir / "folder");
  link("nowhere", "broken");
  link("folder", "to-folder");
  EXPECT_EQ(ok("path_exists", {{"path", p("folder")}}), Json(true));
  EXPECT_EQ(ok("path_exists", {{"path", p("to-folder")}}), Json(true));
  EXPECT_EQ(ok("path_exists", {{"path", p("broken")}}), Json(false));
  EXPECT_EQ(ok("path_exists", {{"path", p("none")}}), Json(false));
  // If the path were cut at the NUL it would name the existing folder and the answer would be
  // true.
  EXPECT_EQ(ok("path_exists", {{"path", p("folder") + std::string(1, '\0') + "x"}}), Json(false));
}

}  // namespace
}  // namespace vellumly::workspace::testing
