// The real converter on documents the tests make themselves: pandoc writes the Word, EPUB and
// HTML files, qpdf encrypts a PDF; the PDFs themselves are written by hand.
#include <gtest/gtest.h>

#include <regex>

#include "convert/fixtures.hpp"
#include "convert/protocol.hpp"
#include "support/commands.hpp"

namespace vellumly::convert {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::ImportApp;
using vellumly::testing::call_command;
using vellumly::testing::write_file;

class Formats : public testing::DocumentSuite {
 protected:
  // This hides the base class's function of the same name, so the base has to be called by hand,
  // and first, because dir() needs home_. Order matters below too: pandoc reads pic.png and
  // doc.md, and qpdf reads text.pdf.
  static void SetUpTestSuite() {
    DocumentSuite::SetUpTestSuite();
    const fs::path d = dir();
    write_file(d / "pic.png", testing::make_png());
    write_file(d / "doc.md", "# Quarterly report\n\nFigures *rose* this quarter.\n\n![A chart](pic.png)\n");
    ASSERT_TRUE(testing::run_ok({"/usr/bin/pandoc", "doc.md", "-o", "doc.docx"}, d));
    ASSERT_TRUE(testing::run_ok({"/usr/bin/pandoc", "doc.md", "--metadata", "title=Report", "-o", "doc.epub"}, d));
    // --self-contained embeds the picture in the HTML, which makes it the document's own image and
    // not a link to a file beside it.
    ASSERT_TRUE(testing::run_ok({"/usr/bin/pandoc", "doc.md", "--self-contained", "--metadata", "title=Report", "-o", "doc.html"}, d));
    // One picture is remote and one is an absolute local path. Neither belongs to the document, so
    // the test expects no images, one warning for the two, and the alternative texts kept.
    write_file(d / "outside.htm",
               "<html><body><p>Remote pictures stay out.</p><img src=\"http://127.0.0.1:9/x.png\" alt=\"remote\">"
               "<img src=\"" + (d / "pic.png").string() + "\" alt=\"local file\"></body></html>");
    write_file(d / "table.csv", "City,Count\nOslo,3\n\"Bergen, West\",4\n");
    // The value contains three backticks, so a three-backtick fence would end early; the expected
    // output has a fence of four.
    write_file(d / "data.json", "{\"key\": \"```value```\"}\n");
    write_file(d / "data.xml", "<root><item>Alpha</item></root>");
    write_file(d / "blank.json", "  \n");
    write_file(d / "text.pdf", testing::make_pdf({"Page one words\n\nA second paragraph", "Page two words"}, true));
    // Pages that show a picture but hold no text, as a scan would.
    write_file(d / "scan.pdf", testing::make_pdf({"", ""}, true));
    // With a user password set, the file cannot be opened without one.
    ASSERT_TRUE(testing::run_ok({"/usr/bin/qpdf", "--encrypt", "user-pw", "owner-pw", "256", "--", "text.pdf", "locked.pdf"}, d));
  }
};

TEST_F(Formats, EachFormatGivesItsTextAndItsOwnImagesAsPlaceholderLinks) {
  struct Case {
    std::string file;
    std::vector<std::string> texts;
    std::uint64_t images;
    std::size_t warnings = 0;
  };
  // text.pdf counts two images because both of its pages draw the picture. Its last text also
  // fixes the place of the image link: after the words of page two, with an empty description.
  const std::vector<Case> cases = {
      {"doc.docx", {"# Quarterly report", "Figures *rose* this quarter."}, 1},
      {"doc.epub", {"# Quarterly report", "Figures *rose* this quarter."}, 1},
      {"doc.html", {"# Quarterly report", "Figures *rose* this quarter."}, 1},
      {"outside.htm", {"Remote pictures stay out.", "remote", "local file"}, 0, 1},
      {"table.csv", {"| City", "| Bergen, West |", "|---"}, 0},
      {"data.json", {"````json\n{\"key\": \"```value```\"}\n````\n"}, 0},
      {"data.xml", {"```xml\n<root><item>Alpha</item></root>\n```\n"}, 0},
      {"text.pdf", {"Page one words\n", "A second paragraph\n", "Page two words\n\n![]("}, 2},
  };
  ImportApp app(testing::build_resources());
  // Matches links such as "](__ASSETS_7__/a.png)"; the second group, "a.png", is the file name
  // looked up in the staging folder.
  const std::regex link(R"(\]\(__ASSETS_([0-9A-Za-z]+)__/([^)]+)\))");
  for (const auto& c : cases) {
    const auto o = convert(app, c.file);
    ASSERT_EQ(o.kind, core::Outcome::Kind::Ok) << c.file << ": " << o.value.dump();
    const std::string md = o.value["markdown"];
    for (const auto& text : c.texts) EXPECT_NE(md.find(text), std::string::npos) << c.file << " lacks " << text << " in\n" << md;
    EXPECT_EQ(o.value["image_count"], c.images) << c.file << "\n" << md;
    EXPECT_EQ(o.value["warnings"].size(), c.warnings) << c.file << o.value["warnings"].dump();
    EXPECT_GT(o.value["chars"].get<std::uint64_t>(), 0u) << c.file;
    // The address of the remote picture must not reach the note, not even as a link.
    EXPECT_EQ(md.find("127.0.0.1"), std::string::npos) << c.file;
    std::vector<std::string> linked;
    for (auto it = std::sregex_iterator(md.begin(), md.end(), link); it != std::sregex_iterator(); ++it) {
      linked.push_back((*it)[2]);
    }
    EXPECT_EQ(linked.size(), c.images) << c.file << "\n" << md;
    // Without images there is no import id, so there is no staging folder to look into and nothing
    // to discard.
    if (c.images == 0) {
      EXPECT_TRUE(o.value["import_id"].is_null()) << c.file;
      continue;
    }
    const fs::path staging = home_->app_data() / "vellum-import-staging" / o.value["import_id"].get<std::string>();
    for (const auto& name : linked) {
      // The converter chooses these names, so they are held to the same rule the product code
      // exports.
      EXPECT_TRUE(validate_image_name(name)) << name;
      EXPECT_TRUE(fs::is_regular_file(staging / name)) << c.file << " " << name;
    }
    // Sent only after the staged files have been looked at, and before the next document is
    // converted by the same application.
    call_command(*app, "discard_import", Json{{"importId", o.value["import_id"]}});
  }
}

// The three files fail for different reasons: pages with pictures alone, a file of nothing but
// white space, and a PDF that needs a password. The first two share one code.
TEST_F(Formats, DocumentsWithoutReadableTextOrWithAPasswordAreRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"scan.pdf", "EmptyResult"}, {"blank.json", "EmptyResult"}, {"locked.pdf", "Encrypted"}};
  ImportApp app(testing::build_resources());
  for (const auto& [file, code] : cases) {
    const auto o = convert(app, file);
    ASSERT_EQ(o.kind, core::Outcome::Kind::Error) << file;
    EXPECT_EQ(o.value["code"], code) << file << o.value.dump();
  }
}

}  // namespace
}  // namespace vellumly::convert
