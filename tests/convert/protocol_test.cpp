/*
 * Checks, with tables of inputs and expected results, the text handling around a conversion: image
 * names, the converter's status and manifest, error sentences, file extensions, and the note's
 * names and links. The status takes two steps: find_status_line picks one line out of the output,
 * and parse_status then judges that line strictly. The tests share no fixture or state, so their
 * order does not matter. A loop prints its input on failure, which tells the rows of a table
 * apart.
 */
#include "convert/protocol.hpp"

#include <gtest/gtest.h>

#include "convert/convert.hpp"
#include "convert/errors.hpp"
#include "convert/finalize.hpp"

namespace vellumly::convert {
namespace {

// Names pass at 64 characters and fail at 65, and must start with a letter or digit. Device names
// are matched without regard to case on the part before the first dot, so "Aux.tar.gz" fails while
// "CONSOLE.png" passes. COM0 and LPT0 pass because the digit 0 does not make a device name here.
TEST(ImageNames, OnlyPlainAsciiNamesThatAreNoDeviceNamesPass) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"img-001.png", true}, {"a", true}, {"COM0.png", true}, {"CONSOLE.png", true}, {"LPT0", true},
      {std::string(64, 'a'), true}, {"9_x-y.z", true},
      {"", false}, {std::string(65, 'a'), false}, {"_img.png", false}, {".png", false}, {"img 1.png", false},
      {"img/1.png", false}, {"img\\1.png", false}, {"con.png", false}, {"Aux.tar.gz", false}, {"LPT9", false},
      {"com1", false}, {"nul.", false}, {"..", false}, {".", false}, {"bild\xc3\xa4.png", false}, {"a\nb", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(validate_image_name(name).has_value(), ok) << name;
}

// Picking a line does not parse it. "{not json" wins over the valid object before it, so a garbled
// last status is not replaced by an older one. Spaces and a carriage return around the line are
// trimmed before the brace is looked for.
TEST(StatusLine, TheLastLineThatStartsWithABraceDecides) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"progress 10%\n{\"ok\":true}\ndone\n", R"({"ok":true})"},
      {"{\"ok\":true}\n{not json\n", "{not json"},
      {"   {\"ok\":true}  \r\n", R"({"ok":true})"},
      {"{\"ok\":true}", R"({"ok":true})"},
      {"\n\n", std::nullopt},
      {"", std::nullopt},
      {"all fine\n", std::nullopt},
      {"\xff{\"ok\":true}\n", std::nullopt},  // the line begins with U+FFFD, not "{"
  };
  for (const auto& [out, line] : cases) EXPECT_EQ(find_status_line(out), line) << out;
}

// Unknown keys such as "extra" are ignored, but a repeated key is refused at the top level and
// inside meta. Null counts as absent for error, detail and meta, yet is refused for meta's images.
TEST(StatusLine, ParsesOnlyExactlyOneValidStatusObject) {
  struct Case {
    std::string line;
    bool valid;
    // Stays at its default in the invalid rows, where there is no status to compare it with.
    bool ok = false;
  };
  const std::vector<Case> cases = {
      {R"({"ok":true})", true, true},
      {R"({"ok":false,"error":null,"detail":null,"meta":null})", true, false},
      {R"({"ok":true,"meta":{"chars":5,"warnings":["w"],"images":2},"extra":[1]})", true, true},
      {R"({"ok":true} trailing)", false},
      {R"({"ok":true,"ok":true})", false},
      {R"({"error":"Encrypted"})", false},
      {R"({"ok":"yes"})", false},
      {R"({"ok":true,"meta":{"images":null}})", false},
      {R"({"ok":true,"meta":{"chars":-1}})", false},
      {R"({"ok":true,"meta":{"chars":1.5}})", false},
      {R"({"ok":true,"meta":{"warnings":[1]}})", false},
      {R"({"ok":true,"meta":{"chars":1,"chars":2}})", false},
      {R"({"ok":false,"error":5})", false},
      {R"([true])", false},
  };
  for (const auto& c : cases) {
    const auto status = parse_status(c.line);
    EXPECT_EQ(status.has_value(), c.valid) << c.line;
    if (status) {
      EXPECT_EQ(status->ok, c.ok) << c.line;
    }
  }
  const auto full = parse_status(R"({"ok":true,"meta":{"chars":5,"warnings":["a","b"],"images":2}})");
  // Both optionals must hold a value before the lines below reach through them.
  ASSERT_TRUE(full && full->meta);
  EXPECT_EQ(full->meta->chars, 5u);
  EXPECT_EQ(full->meta->warnings, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->meta->images, 2u);
}

TEST(Manifest, NeedsItsNonceAndWellFormedEntries) {
  // The extra key "x" in the entry is tolerated, as unknown keys are in the status.
  const auto good = parse_manifest(R"({"nonce":"n1","images":[{"name":"a.png","path":"/w/a.png","x":1}]})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->nonce, "n1");
  ASSERT_EQ(good->images.size(), 1u);
  EXPECT_EQ(good->images[0].path, "/w/a.png");
  // In order: no nonce, an entry without a path, a repeated nonce, a nonce that is a number, a
  // repeated path in one entry, and text that is not JSON. One bad entry refuses the whole
  // manifest.
  for (const char* bad : {R"({"images":[]})", R"({"nonce":"n","images":[{"name":"a.png"}]})",
                          R"({"nonce":"n","nonce":"m","images":[]})", R"({"nonce":1,"images":[]})",
                          R"({"nonce":"n","images":[{"name":"a","path":"/a","path":"/b"}]})", "not json"}) {
    EXPECT_FALSE(parse_manifest(bad)) << bad;
  }
}

// Codes match by exact case, so "busy" falls back to ConversionFailed. A known code drops its
// detail, while an unknown one has it appended untrimmed: "  the detail " keeps its two leading
// spaces after the sentence's own one. An empty detail counts as none.
TEST(ConvertErrors, KnownCodesHaveFixedSentencesAndOthersCarryTheDetail) {
  struct Case {
    std::string code;
    std::optional<std::string> detail;
    std::string out_code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Busy", "ignored", "Busy", "Another document is being converted. Cancel it first, then try again."},
      {"Timeout", std::nullopt, "Timeout", "Conversion timed out. The document may be very large or complex."},
      {"Encrypted", "x", "Encrypted", "This document is password protected. Remove the protection and try again."},
      {"Cancelled", std::nullopt, "Cancelled", "Conversion cancelled."},
      {"EmptyResult", std::nullopt, "EmptyResult",
       "No readable text found. This looks like a scanned document or image. Use an OCR tool to extract its text "
       "first, then import that."},
      {"InputTooLarge", std::nullopt, "InputTooLarge",
       "This document is too large to import (limit 300 MB). Try splitting it into smaller files."},
      {"UnsupportedFormat", std::nullopt, "UnsupportedFormat", "Vellumly cannot convert this file type yet."},
      {"busy", std::nullopt, "ConversionFailed", "Something went wrong while converting this document."},
      {"Odd", "  the detail ", "ConversionFailed", "Could not convert this document.   the detail "},
      {"Odd", "", "ConversionFailed", "Something went wrong while converting this document."},
      {"ConversionFailed", "why", "ConversionFailed", "Could not convert this document. why"},
  };
  for (const auto& c : cases) {
    const ConvertError e = convert_error(c.code, c.detail);
    EXPECT_EQ(e.code, c.out_code) << c.code;
    EXPECT_EQ(e.message, c.message) << c.code;
  }
  // The JSON form carries just the final code and sentence.
  EXPECT_EQ(convert_error("Cancelled").to_json().dump(), R"({"code":"Cancelled","message":"Conversion cancelled."})");
}

// A name whose only dot comes first has no extension, while "a." has an empty one, which the
// second half then refuses as unsupported. is_supported_extension compares lower case only, so a
// caller has to pass what file_extension returns, not the raw ending.
TEST(InputChecks, ExtensionIsThePartAfterTheLastDotLowerCased) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Report.PDF", "pdf"}, {"a.tar.DocX", "docx"}, {"report.pdf.bak", "bak"}, {"README", std::nullopt},
      {".pdf", std::nullopt}, {"..", std::nullopt}, {"a.", ""},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(file_extension(name), ext) << name;
  for (const char* ok : {"pdf", "doc", "docx", "ppt", "pptx", "xls", "xlsx", "csv", "htm", "html", "xml", "epub", "json"}) {
    EXPECT_TRUE(is_supported_extension(ok)) << ok;
  }
  for (const char* no : {"", "bak", "md", "txt", "PDF", "odt"}) EXPECT_FALSE(is_supported_extension(no)) << no;
}

// A stem loses only its last extension, and ".md" stays whole because nothing would be left. Empty
// and dot names yield no stem. A number goes before the last extension, or at the end when there
// is none.
TEST(Finalize, StemAndNumberedNames) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> stems = {
      {"Report.md", "Report"}, {"notes.tar.md", "notes.tar"}, {".md", ".md"}, {"plain", "plain"},
      {"..", std::nullopt}, {"", std::nullopt}, {".", std::nullopt},
  };
  for (const auto& [name, stem] : stems) EXPECT_EQ(note_stem(name), stem) << name;
  EXPECT_EQ(numbered_name("img.png", 2), "img-2.png");
  EXPECT_EQ(numbered_name("a.tar.gz", 3), "a.tar-3.gz");
  EXPECT_EQ(numbered_name("pic", 2), "pic-2");
}

// Each move maps the name in a placeholder link to the name the file finally got, so "a.png" moved
// to "a-2.png" changes the link too. An image link without a move is cut out whole. For a plain
// link the cut starts at "](", which leaves "[plain" standing. A link that never closes, or that
// carries another token, stays as it is.
TEST(Finalize, PlaceholderLinksBecomeFolderLinksAndLeftoversGo) {
  const std::string p = "__ASSETS_tok__/";
  struct Case {
    std::string in;
    std::vector<std::pair<std::string, std::string>> moves;
    std::string out;
  };
  // The new destinations stand in angle brackets, which lets Markdown read a path that contains
  // spaces.
  const std::vector<Case> cases = {
      {"![a](" + p + "a.png) and ![a again](" + p + "a.png)", {{"a.png", "a.png"}},
       "![a](<R.assets/a.png>) and ![a again](<R.assets/a.png>)"},
      {"![x](" + p + "a.png)", {{"a.png", "a-2.png"}}, "![x](<R.assets/a-2.png>)"},
      {"before ![gone](" + p + "missing.png) after", {}, "before  after"},
      {"![kept](other.png) text [plain](" + p + "b.png) end", {}, "![kept](other.png) text [plain end"},
      {"](" + p + "b.png) at the start", {}, " at the start"},
      {"no close ![x](" + p + "b.png", {}, "no close ![x](" + p + "b.png"},
      {"![x](__ASSETS_other__/a.png)", {{"a.png", "a.png"}}, "![x](__ASSETS_other__/a.png)"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_links(c.in, "tok", "R.assets", c.moves), c.out) << c.in;
}

}  // namespace
}  // namespace vellumly::convert
