// The deck scan and the review merge over a sync root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/file_io.hpp"
#include "vault/study_layout/readers.hpp"
#include "support/temp_home.hpp"

namespace vellumly::study_layout {
namespace {

namespace fs = std::filesystem;
using vellumly::testing::write_file;

class StudyReaders : public ::testing::Test {
 protected:
  vellumly::testing::TempHome home;
  // Not created by the fixture, which lets a test look at a root that does not exist.
  fs::path root() const { return home.root() / "sync"; }

  // Keeps the scan's own order, so comparing this list also checks the sorting.
  std::vector<std::string> scanned() {
    std::vector<std::string> out;
    for (const auto& e : scan_deck_files(root())) out.push_back(e.relative);
    return out;
  }
  // The winning states' "v" markers, "deck/card=v".
  std::vector<std::string> winners() {
    std::vector<std::string> out;
    for (const auto& [deck, cards] : merge_review_files(root())) {
      for (const auto& [card, chosen] : cards) {
        const Doc& state = chosen.state;
        // A state without a "v" member is printed whole, which lets a state that is plain text
        // show up too. Values are in JSON form, so strings keep their quotes, as in D/X="b".
        out.push_back(deck + "/" + card + "=" + compact(state.is_object() && state.contains("v") ? state["v"] : state));
      }
    }
    return out;
  }
};

TEST_F(StudyReaders, TheScanFindsDeckFilesUnderAnyStudioFolderAndNothingElse) {
  const char* found[] = {
      "Vellumly/Studio/Quizzes/A.deck.json",
      "Projects/Studio/Flashcards/B.deck.json",
      "Studio/Quizzes/C.deck.json",
      "Vellumly/Studio/Flashcards/Z.deck.json",
      // "\" is part of a Linux file name and stays so.
      "Vellumly/Studio/Quizzes/a\\b.deck.json",
      "Vellumly/Studio/Quizzes/[1].deck.json",
  };
  // Each path breaks one rule: a wrong folder name, wrong case in folder or suffix, a hidden
  // folder or file, a changed suffix, content that does not parse, or a folder level too many.
  const char* not_found[] = {
      "Vellumly/Studio/Quiz/D.deck.json",
      "Vellumly/studio/Quizzes/E.deck.json",
      "Vellumly/Studio/Quizzes/F.DECK.JSON",
      ".hidden/Studio/Quizzes/G.deck.json",
      "Vellumly/Studio/Quizzes/.H.deck.json",
      "Vellumly/Studio/Quizzes/Cells.deck (copy).json",
      "Vellumly/Studio/Quizzes/broken.deck.json",
      "Vellumly/Studio/Quizzes/sub/I.deck.json",
      "Vellumly/Studio/Quizzes/.deck.json/J.deck.json",
  };
  // The file named [1] holds an array. It parses, so it must be listed although it is no object;
  // the scan does not judge the document's shape.
  for (const char* rel : found) write_file(root() / rel, std::string(rel).find("[1]") != std::string::npos ? "[1]" : "{\"deckId\":\"x\"}");
  for (const char* rel : not_found) {
    // Apart from the broken one these files hold valid JSON, so their path alone has to keep them
    // out.
    write_file(root() / rel, std::string(rel).find("broken") != std::string::npos ? "{not json" : "{}");
  }
  fs::create_directories(root() / "Vellumly/Studio/Quizzes/folder.deck.json");
  // A.deck.json can now also be reached through a link to the file and, below, through a linked
  // folder. Following either would list the same deck twice.
  fs::create_symlink(root() / "Vellumly/Studio/Quizzes/A.deck.json", root() / "Vellumly/Studio/Quizzes/link.deck.json");
  fs::create_directories(root() / "elsewhere/Studio");
  fs::create_directory_symlink(root() / "Vellumly/Studio/Quizzes", root() / "elsewhere/Studio/Quizzes");

  // Sorted by bytes: "[" lies between the capital and the small letters, so [1] comes after A and
  // before a\b. The index 4 used below depends on this order.
  const std::vector<std::string> expected = {
      "Projects/Studio/Flashcards/B.deck.json",  "Studio/Quizzes/C.deck.json",
      "Vellumly/Studio/Flashcards/Z.deck.json",  "Vellumly/Studio/Quizzes/A.deck.json",
      "Vellumly/Studio/Quizzes/[1].deck.json",   "Vellumly/Studio/Quizzes/a\\b.deck.json",
  };
  EXPECT_EQ(scanned(), expected);
  auto entries = scan_deck_files(root());
  EXPECT_TRUE(entries[4].document.is_array());
  EXPECT_EQ(entries[0].document, (Doc{{"deckId", "x"}}));
}

TEST_F(StudyReaders, AMissingRootReadsAsEmptyAndAStudyFolderThatCannotBeListedFailsWithTheSystemsText) {
  EXPECT_TRUE(scan_deck_files(root()).empty());
  EXPECT_TRUE(merge_review_files(root()).empty());
  // With a plain file in its place the folder is there but cannot be listed. That must not be
  // mistaken for a missing folder, which reads as empty.
  write_file(root() / ".study", "not a folder");
  try {
    merge_review_files(root());
    ADD_FAILURE();
  } catch (const common::OsError& e) {
    EXPECT_STREQ(e.what(), "Not a directory (os error 20)");
  }
}

TEST(StudyReaderNames, ReviewFilesAreKnownByTheirSourceName) {
  // The source is whatever stands between "review." and ".json", further dots included. An empty
  // source and bytes that are not UTF-8 are refused, and so is "legacy" spelled out, since
  // review.json already owns that name.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"review.json", "legacy"},       {"review.a.json", "a"},   {"review.a.b.json", "a.b"},
      {"review..json", std::nullopt},  {"review.legacy.json", std::nullopt},
      {"notes.json", std::nullopt},    {"review.a (copy).json", "a (copy)"},
      {"review.a.json.tmp", std::nullopt}, {"events.a.ndjson", std::nullopt}, {"review.\xff.json", std::nullopt},
  };
  for (const auto& [name, source] : cases) EXPECT_EQ(review_source_name(name), source) << name;
}

TEST_F(StudyReaders, TheMergeKeepsTheLatestStateAndBreaksTiesByTheLargerSource) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // file name, the state of card X
    std::string winner;
  };
  // The larger reviewedAt wins, compared as a number, so 1000.5 beats 1000. A state without a
  // time, or one that is no object, counts as 0. On a tie the larger source name wins, except that
  // review.json loses although "legacy" sorts after "a".
  const Case cases[] = {
      {"later wins", {{"review.a.json", R"({"reviewedAt":1000,"v":"a"})"}, {"review.b.json", R"({"reviewedAt":2000,"v":"b"})"}}, "\"b\""},
      {"later wins whatever the name", {{"review.a.json", R"({"reviewedAt":3000,"v":"a"})"}, {"review.b.json", R"({"reviewedAt":2000,"v":"b"})"}}, "\"a\""},
      {"tie: larger source", {{"review.a.json", R"({"reviewedAt":2000,"v":"a"})"}, {"review.b.json", R"({"reviewedAt":2000,"v":"b"})"}}, "\"b\""},
      {"tie: review.json loses", {{"review.json", R"({"reviewedAt":2000,"v":"legacy"})"}, {"review.a.json", R"({"reviewedAt":2000,"v":"a"})"}}, "\"a\""},
      {"review.json wins when later", {{"review.json", R"({"reviewedAt":2001,"v":"legacy"})"}, {"review.a.json", R"({"reviewedAt":2000,"v":"a"})"}}, "\"legacy\""},
      {"undated loses to dated", {{"review.z.json", R"({"v":"z"})"}, {"review.a.json", R"({"reviewedAt":1,"v":"a"})"}}, "\"a\""},
      {"fraction compares as a number", {{"review.a.json", R"({"reviewedAt":1000.5,"v":"a"})"}, {"review.b.json", R"({"reviewedAt":1000,"v":"b"})"}}, "\"a\""},
      {"not an object counts as time 0", {{"review.b.json", R"("text")"}, {"review.a.json", R"({"reviewedAt":0,"v":"a"})"}}, "\"text\""},
      {"unparsable files pass", {{"review.b.json", "{oops"}, {"review.a.json", R"({"reviewedAt":5,"v":"a"})"}}, "\"a\""},
  };
  for (const auto& c : cases) {
    // Files left over from the previous case would take part in the merge, so the root is emptied
    // first.
    fs::remove_all(root());
    for (const auto& [file, state] : c.files) {
      // States are wrapped as card X of deck D. Only "{oops" is written bare, which makes the
      // whole file unparsable rather than one state in it.
      write_file(root() / ".study" / file, file == "review.b.json" && state == "{oops" ? state : R"({"D":{"X":)" + state + "}}");
    }
    EXPECT_EQ(winners(), std::vector<std::string>{"D/X=" + c.winner}) << c.name;
  }
}

TEST_F(StudyReaders, EntriesOfTheWrongShapeAreSkippedAndFoldersPassedOver) {
  // Deck D has the wrong shape here, but deck E in the same file is good. Skipping must happen per
  // deck, not per file.
  write_file(root() / ".study/review.a.json", R"({"D":[1],"E":{"c":{"reviewedAt":5,"v":"a"}}})");
  write_file(root() / ".study/review.b.json", R"({"D":{"c":{"reviewedAt":1,"v":"b"}}})");
  write_file(root() / ".study/review.c.json/inner", "x");
  // Its time of 9 would beat the 1 in review.b.json if the merge looked inside the outer array.
  write_file(root() / ".study/review.d.json", R"([{"D":{"c":{"reviewedAt":9}}}])");
  EXPECT_EQ(winners(), (std::vector<std::string>{"D/c=\"b\"", "E/c=\"a\""}));
}

}  // namespace
}  // namespace vellumly::study_layout
