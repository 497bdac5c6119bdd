// The real converter with stand-in tools on its PATH: how a tool's end is reported, and that the
// tools end with the converter.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/child.hpp"
#include "convert/fixtures.hpp"
#include "support/temp_home.hpp"

namespace vellumly::convert {
namespace {

namespace fs = std::filesystem;
using vellumly::testing::read_file;
using vellumly::testing::TempHome;
using vellumly::testing::write_file;

// Expected for pandoc and LibreOffice alike, so the tests of both compare with this one sentence.
const std::string kOutOfMemory =
    "The document needs more memory than the converter may use. Try splitting it into smaller files.";

class ConverterTools : public ::testing::Test {
 protected:
  // Becomes the converter's whole PATH, so a tool that a test did not write here cannot be found.
  fs::path tools() const { return home_.root() / "tools"; }
  fs::path work() const { return home_.root() / "work"; }

  void SetUp() override {
    fs::create_directories(tools());
    fs::create_directories(work());
    // Not a zip file, yet it has to get as far as pandoc: the tests of how a tool ended rely on
    // the size checks letting it through.
    write_file(home_.home() / "doc.docx", "not really a document");
  }

  // A stand-in for `name`, a bash script.
  void tool(const std::string& name, const std::string& body) {
    write_file(tools() / name, "#!/bin/bash\n" + body + "\n");
    // Without the execute bit the script could not be started as a program.
    fs::permissions(tools() / name, fs::perms(0755));
  }

  // Runs the converter with only the stand-ins to find; its status line.
  nlohmann::json run(std::unique_ptr<vellumly::testing::Child>* keep = nullptr, const std::string& file = "doc.docx") {
    const char* was = std::getenv("PATH");
    // Copied at once, since setenv may invalidate the pointer that getenv returned. An unset PATH
    // comes back as an empty one.
    const std::string saved = was ? was : "";
    // The change surrounds just the creation of the child, which takes over the environment, and
    // is undone before anything else in the test process needs its PATH.
    setenv("PATH", tools().c_str(), 1);
    auto child = std::make_unique<vellumly::testing::Child>(std::vector<std::string>{
        converter(), "--input", (home_.home() / file).string(), "--output", (work() / "out.md").string()});
    setenv("PATH", saved.c_str(), 1);
    if (keep) {
      *keep = std::move(child);
      // With keep set, the caller owns a converter that is still running and must end and wait for
      // it; nothing has been read from it yet.
      return {};
    }
    // Output is read to its end before the wait, so a converter with much to print is not left
    // blocked on a reader that has stopped.
    std::optional<std::string> last;
    while (auto line = child->line()) last = line;
    child->wait();
    // Parsing without exceptions turns a broken line into a discarded value, and no output gives
    // null. Neither is an object, so the callers' first assertion catches both.
    return last ? nlohmann::json::parse(*last, nullptr, false) : nlohmann::json();
  }

  static std::string converter() {
    return (testing::build_resources() / "binaries/vellum-convert/vellum-convert").string();
  }

  TempHome home_;
};

// A death by SIGKILL or SIGSEGV and pandoc's own heap message all lead to the memory sentence. An
// ordinary failure quotes what the tool wrote to its error output instead.
TEST_F(ConverterTools, HowAToolEndedDecidesTheSentence) {
  struct Case {
    std::string name;
    std::string pandoc;  // the stand-in's body; empty: no pandoc at all
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"killed by the kernel", "kill -KILL $$", kOutOfMemory},
      {"crashed at its memory limit", "kill -SEGV $$", kOutOfMemory},
      {"its heap was full", "echo 'pandoc: Heap exhausted;' >&2; exit 251", kOutOfMemory},
      {"missing", "", "pandoc is not installed."},
      {"refused the document", "echo 'Unknown reader: docx' >&2; exit 1",
       "The document could not be read: Unknown reader: docx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tools() / "pandoc");
    if (!c.pandoc.empty()) tool("pandoc", c.pandoc);
    const auto status = run();
    ASSERT_TRUE(status.is_object()) << status.dump();
    // The fallback is the opposite of what is expected, so a status without "ok" fails here.
    EXPECT_EQ(status.value("ok", true), false);
    EXPECT_EQ(status.value("error", ""), "ConversionFailed");
    EXPECT_EQ(status.value("detail", ""), c.detail);
  }
}

// A zip file of nothing but its central directory, whose entries claim these unpacked sizes.
std::string zip_directory(const std::vector<std::uint32_t>& sizes) {
  // Appends the lowest n bytes of v, least significant first, as zip wants them: 1000 in four
  // bytes becomes e8 03 00 00.
  auto le = [](std::string& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string dir;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = "part" + std::to_string(i) + ".xml";
    // Signature of a central directory entry. The fixed fields take 46 bytes, so with the
    // nine-byte name "part0.xml" an entry is 55 bytes long.
    le(dir, 0x02014b50, 4);
    dir += std::string(16, '\0');  // versions, flags, method, time, date, crc
    le(dir, 1000, 4);               // packed
    le(dir, sizes[i], 4);           // unpacked
    le(dir, name.size(), 2);
    dir += std::string(16, '\0');  // extra, comment, disk, attributes, offset
    dir += name;
  }
  std::string out = dir;
  // The end record, 22 bytes: signature, two disk numbers, the entry count twice, the directory's
  // size and offset, and the comment length. The offset is 0 because the directory opens the file.
  le(out, 0x06054b50, 4);
  le(out, 0, 4);
  le(out, sizes.size(), 2);
  le(out, sizes.size(), 2);
  le(out, dir.size(), 4);
  le(out, 0, 4);
  le(out, 0, 2);
  return out;
}

// A workbook with sheets of these many rows, made by Python's zipfile: a deflated sheet the way
// office programs write them, and a stored one.
std::string make_workbook(const fs::path& dir, const std::vector<int>& sheet_rows) {
  std::string rows = "[";
  // The list ends in a comma, as in [60000,40001,], which Python accepts.
  for (int n : sheet_rows) rows += std::to_string(n) + ",";
  rows += "]";
  const fs::path out = dir / "made.xlsx";
  // The empty rowBreaks element is there to be miscounted: a search for "<row" alone would find
  // 100,002 rows in the workbook of 100,000 and refuse it.
  const std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "  z.writestr('[Content_Types].xml', '<Types/>', zipfile.ZIP_DEFLATED)\n"
      "  for i, n in enumerate(" + rows + "):\n"
      "    body = ''.join('<row r=\"%d\"><c r=\"A%d\"><v>%d</v></c></row>' % (r, r, r) for r in range(1, n + 1))\n"
      "    xml = '<worksheet><sheetData>' + body + '</sheetData><rowBreaks/></worksheet>'\n"
      "    z.writestr('xl/worksheets/sheet%d.xml' % (i + 1), xml, zipfile.ZIP_DEFLATED if i % 2 == 0 else zipfile.ZIP_STORED)\n";
  // Python is called by its full path, and the workbook's path arrives as sys.argv[1].
  EXPECT_TRUE(testing::run_ok({"/usr/bin/python3", "-c", script, out.string()}));
  return read_file(out);
}

TEST_F(ConverterTools, DocumentsTooLargeToConvertAreRefusedBeforeAnyToolStarts) {
  const fs::path ran = home_.root() / "pandoc-ran";
  // Builtins only: only the stand-ins are on the path.
  tool("pandoc", "echo > '" + ran.string() + "'; exit 1");
  tool("soffice", "echo > '" + ran.string() + "'; exit 1");
  struct Case {
    std::string name;
    std::string file;
    std::string bytes;
    std::string detail;  // empty: let through to the tool
  };
  // Counts from 0 through 100,000, which makes 100,001 rows of four bytes each. Dropping the first
  // four bytes later gives exactly the permitted 100,000.
  const std::string big_table = [] {
    std::string t;
    for (int i = 0; i <= 100000; ++i) t += "1,2\n";
    return t;
  }();
  // The sizes come from the directory's claims, as no data is in these zips: twice 0x7fffffff is
  // just under 4 GB. 0xffffffff is zip64's mark for a size kept elsewhere, and it is refused as
  // well. The workbooks pass the limit only when their sheets are added up, 60,000 + 40,001.
  const std::vector<Case> cases = {
      {"a zip that unpacks to 4 GB", "doc.docx", zip_directory({0x7fffffff, 0x7fffffff}),
       "The document unpacks to more than 1 GB. Try splitting it into smaller files."},
      {"a zip64 size", "book.epub", zip_directory({0xffffffff}),
       "The document unpacks to more than 1 GB. Try splitting it into smaller files."},
      {"a zip of ordinary size", "doc.docx", zip_directory({5000, 70000}), ""},
      {"a table of 100,001 rows", "big.csv", big_table, "The table has more than 100,000 rows. Try splitting it into smaller files."},
      {"a table of 100,000 rows", "ok.csv", big_table.substr(4), ""},
      {"a workbook of 100,001 rows in two sheets", "big.xlsx", make_workbook(home_.root(), {60000, 40001}),
       "The table has more than 100,000 rows. Try splitting it into smaller files."},
      {"a workbook of 100,000 rows in two sheets", "ok.xlsx", make_workbook(home_.root(), {60000, 40000}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker left by an earlier case would look like a tool started in this one.
    fs::remove(ran);
    write_file(home_.home() / c.file, c.bytes);
    const auto status = run(nullptr, c.file);
    ASSERT_TRUE(status.is_object()) << status.dump();
    if (c.detail.empty()) {
      EXPECT_TRUE(fs::exists(ran));
    } else {
      EXPECT_EQ(status.value("detail", ""), c.detail);
      EXPECT_FALSE(fs::exists(ran)) << "a tool started for a document that was refused";
    }
  }
}

TEST_F(ConverterTools, LibreOfficeRunsUnderTheMemoryLimitAndItsRowsAreCountedBeforePandoc) {
  const fs::path limit = home_.root() / "soffice-limit";
  const fs::path pandoc_ran = home_.root() / "pandoc-ran";
  tool("pandoc", "echo > '" + pandoc_ran.string() + "'; exit 1");
  // What LibreOffice's stand-in does after noting its address-space limit (KiB), with the output
  // folder it was given in $out and the input's base name in $base.
  const std::string prelude =
      "ulimit -v > '" + limit.string() + "'\n"
      "while [ $# -gt 0 ]; do case \"$1\" in --outdir) out=\"$2\"; shift;; *) last=\"$1\";; esac; shift; done\n"
      "base=${last##*/}; base=${base%.*}\n";
  struct Case {
    std::string name;
    std::string file;
    std::string soffice;
    std::string detail;
    bool pandoc_runs;
  };
  const std::vector<Case> cases = {
      {"killed at its limit", "old.doc", "kill -SEGV $$", kOutOfMemory, false},
      {"killed by the kernel", "old.xls", "kill -KILL $$", kOutOfMemory, false},
      {"a sheet of 100,001 rows", "old.xls",
       "printf '<table>' > \"$out/$base.html\"; printf '<TR><td>1</td></tr>\\n%.0s' {1..100001} >> \"$out/$base.html\"",
       "The table has more than 100,000 rows. Try splitting it into smaller files.", false},
      {"a sheet of 100,000 rows", "old.xls",
       "printf '<table>' > \"$out/$base.html\"; printf '<tr><td>1</td></tr>\\n%.0s' {1..100000} >> \"$out/$base.html\"",
       "The document could not be read: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A limit noted in the case before would otherwise satisfy the check at the end of this one.
    fs::remove(limit);
    fs::remove(pandoc_ran);
    tool("soffice", prelude + c.soffice);
    write_file(home_.home() / c.file, "an old office document");
    const auto status = run(nullptr, c.file);
    ASSERT_TRUE(status.is_object()) << status.dump();
    EXPECT_EQ(status.value("detail", ""), c.detail);
    EXPECT_EQ(fs::exists(pandoc_ran), c.pandoc_runs);
    // 4 << 20 is 4,194,304 KiB, or 4 GiB. Without a limit the shell would have noted "unlimited".
    EXPECT_EQ(read_file(limit), std::to_string(4u << 20) + "\n") << "LibreOffice ran without the address-space limit";
  }
}

TEST_F(ConverterTools, ToolsEndWithAConverterThatIsKilled) {
  const fs::path pid_file = home_.root() / "pandoc.pid";
  // exec keeps the process id, so the number in the file is that of the sleep itself. It lasts
  // 1000 seconds, so if it is gone soon after the kill, it did not simply run out.
  tool("pandoc", "echo $$ > '" + pid_file.string() + "'; exec /usr/bin/sleep 1000");
  std::unique_ptr<vellumly::testing::Child> child;
  run(&child);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(pid_file) || read_file(pid_file).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stand-in never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int pandoc = std::stoi(read_file(pid_file));
  // Only the converter itself: not its group, as a program killed with SIGKILL would leave it.
  child->signal(SIGKILL);
  // The converter must be gone before the tool is checked, since the tool's end follows from its
  // death.
  child->wait();
  EXPECT_TRUE(testing::process_ends(pandoc)) << "the tool outlived its converter";
}

}  // namespace
}  // namespace vellumly::convert
