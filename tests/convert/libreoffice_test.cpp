// The formats that go through LibreOffice. LibreOffice takes seconds to start, so these few
// tests run as one CTest entry of their own (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "convert/fixtures.hpp"
#include "support/commands.hpp"

namespace vellumly::convert {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::ImportApp;
using vellumly::testing::call_command;
using vellumly::testing::write_file;

// A flat OpenDocument spreadsheet, one XML file with no archive around it. It has two sheets of
// one row each, so a conversion that stops after the first sheet loses "Costs" and "Rent".
constexpr const char* kSheets = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:body><office:spreadsheet>
<table:table table:name="Sales"><table:table-row><table:table-cell office:value-type="string"><text:p>Region</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>North</text:p></table:table-cell></table:table-row></table:table>
<table:table table:name="Costs"><table:table-row><table:table-cell office:value-type="string"><text:p>Rent</text:p></table:table-cell><table:table-cell office:value-type="float" office:value="42"><text:p>42</text:p></table:table-cell></table:table-row></table:table>
</office:spreadsheet></office:body></office:document>
)";

// The same flat form for a presentation: one slide with a single text box, whose words are what
// the tests look for.
constexpr const char* kSlides = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation">
<office:body><office:presentation>
<draw:page draw:name="One"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>Launch plan slide</text:p></draw:text-box></draw:frame></draw:page>
</office:presentation></office:body></office:document>
)";

// A process's command line; empty when it ended while being read (the read then fails with
// ESRCH, which the stream reports by throwing).
std::string cmdline_of(const fs::path& process) {
  try {
    std::ifstream in(process / "cmdline", std::ios::binary);
    // Read to the end of the stream, since files under /proc report a size of zero. The arguments
    // stay separated by zero bytes, so a search can match within one argument but not across two
    // joined by a space.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

// Live processes whose command line holds `needle`.
std::vector<int> processes_with(const std::string& needle) {
  std::vector<int> out;
  std::error_code ec;
  // With the error code given, a /proc that cannot be opened yields an empty range instead of
  // throwing.
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only all-digit names are processes; the check also makes the std::stoi below valid.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmd = cmdline_of(e.path());
    // The process may end between the two reads, so a match counts only if it is still alive
    // afterwards.
    if (cmd.find(needle) != std::string::npos && testing::process_exists(std::stoi(name))) out.push_back(std::stoi(name));
  }
  return out;
}

class ImportLibreOffice : public testing::DocumentSuite {
 protected:
  // The steps build on each other: pandoc makes letter.docx from the Markdown and the picture,
  // then LibreOffice makes the old binary and the newer Office formats from that and from the two
  // flat files. A failed ASSERT_TRUE leaves the function, and the remaining files are not made.
  static void SetUpTestSuite() {
    DocumentSuite::SetUpTestSuite();
    const fs::path d = dir();
    write_file(d / "pic.png", testing::make_png());
    write_file(d / "letter.md", "# Dear reader\n\nThe minutes of the meeting.\n\n![Logo](pic.png)\n");
    write_file(d / "book.fods", kSheets);
    write_file(d / "deck.fodp", kSlides);
    ASSERT_TRUE(testing::run_ok({"/usr/bin/pandoc", "letter.md", "-o", "letter.docx"}, d));
    // A profile of their own keeps these preparatory runs out of LibreOffice's default one, whose
    // absence from the temporary home the first test checks.
    const std::string profile = "-env:UserInstallation=file://" + (home_->root() / "lo-profile").string();
    // Each pair is the target format and its source. The runs go one after another because they
    // share a profile, which LibreOffice locks while it is in use.
    for (const auto& [to, from] : std::vector<std::pair<std::string, std::string>>{
             {"doc", "letter.docx"}, {"xlsx", "book.fods"}, {"xls", "book.fods"}, {"pptx", "deck.fodp"}, {"ppt", "deck.fodp"}}) {
      // No output folder is given, so soffice writes to the current one under the source's base
      // name: book.fods becomes book.xlsx.
      ASSERT_TRUE(testing::run_ok({"/usr/bin/soffice", "--headless", "--norestore", profile, "--convert-to", to, from}, d));
    }
  }
};

TEST_F(ImportLibreOffice, OfficeFormatsGiveTheirTextEverySheetAndTheirImages) {
  struct Case {
    std::string file;
    std::vector<std::string> texts;
    std::uint64_t images;
  };
  // Both spreadsheet formats come from one source and must give the same rows, as both
  // presentation formats must give the same slide text.
  const std::vector<Case> cases = {
      {"letter.doc", {"# Dear reader", "The minutes of the meeting."}, 1},
      {"book.xlsx", {"Sales", "| Region | North |", "Costs", "| Rent |  42 |"}, 0},
      {"book.xls", {"Sales", "| Region | North |", "Costs", "| Rent |  42 |"}, 0},
      {"deck.pptx", {"Launch plan slide"}, 0},
      {"deck.ppt", {"Launch plan slide"}, 0},
  };
  ImportApp app(testing::build_resources());
  for (const auto& c : cases) {
    const auto o = convert(app, c.file);
    ASSERT_EQ(o.kind, core::Outcome::Kind::Ok) << c.file << ": " << o.value.dump();
    const std::string md = o.value["markdown"];
    for (const auto& text : c.texts) EXPECT_NE(md.find(text), std::string::npos) << c.file << " lacks " << text << ":\n" << md;
    EXPECT_EQ(o.value["image_count"], c.images) << c.file << "\n" << md;
    // A spreadsheet's table of contents would only link to anchors the note does not have.
    EXPECT_EQ(md.find("](#"), std::string::npos) << md;
    // Catches a rule made of dashes at the start of a line. The separator row of a table passes,
    // because it starts with "|".
    EXPECT_EQ(md.find("\n---"), std::string::npos) << md;
    if (c.images > 0) {
      EXPECT_NE(md.find("](__ASSETS_"), std::string::npos) << md;
    }
  }
  // LibreOffice ran with a profile of its own inside the work folder, which is gone.
  EXPECT_TRUE(processes_with(home_->app_data().string()).empty());
  // The default profile would appear here if a conversion had run without a profile of its own.
  EXPECT_FALSE(fs::exists(home_->home() / ".config/libreoffice"));
}

TEST_F(ImportLibreOffice, CancelWhileLibreOfficeConvertsLeavesNoOfficeProcess) {
  ImportApp app(testing::build_resources());
  // The conversion blocks its caller, so it needs its own thread. The explicit launch policy
  // matters: a deferred call would start only at get(), after the wait and the cancel below. The
  // future is declared after the application, so it is destroyed first and waits for the thread
  // while the application still exists.
  auto running = std::async(std::launch::async, [&] {
    return convert(app, "book.xlsx");
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool office = false;
  while (!office && std::chrono::steady_clock::now() < deadline) {
    // The converter itself also carries the data folder in its command line, so the wait goes on
    // until one of the matches names soffice. Cancelling earlier would test the converter alone.
    for (int pid : processes_with(home_->app_data().string())) {
      office = office || cmdline_of("/proc/" + std::to_string(pid)).find("soffice") != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The prefix shared by the work folders of conversions; processes working in one of them have it
  // in their command line.
  const std::string profile = (home_->app_data() / "vellum-convert-").string();
  ASSERT_TRUE(office) << "LibreOffice never started";
  call_command(*app, "cancel_conversion");
  // The answer is awaited before processes are counted. The check after it does not poll, so they
  // have to be gone by the time the conversion answers.
  const auto o = running.get();
  ASSERT_EQ(o.kind, core::Outcome::Kind::Error) << o.value.dump();
  EXPECT_EQ(o.value["code"], "Cancelled");
  // Neither the converter nor the LibreOffice it started is left.
  EXPECT_TRUE(processes_with(profile).empty());
}

}  // namespace
}  // namespace vellumly::convert
