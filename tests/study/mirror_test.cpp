// Decks, answers and review states mirrored into sync roots by the commands.
#include <gtest/gtest.h>

#include "index/index_db.hpp"
#include "study_fixture.hpp"
#include "vault/study_layout/layout.hpp"

namespace vellumly::study::testing {
namespace {

using vellumly::testing::read_file;
using vellumly::testing::write_file;
using Mirror = StudyFixture;

// Arguments for one answer. The new box and due time are chosen by the caller, with the due time
// in seconds.
Json review(std::int64_t card, const std::string& result, std::int64_t box = 2, std::int64_t due = 1000) {
  return {{"cardId", card}, {"result", result}, {"newBox", box}, {"newDueAt", due}};
}

TEST_F(Mirror, TheStreakCountsCorrectAnswersInARowExactly) {
  sign_out();
  create("D", "/n/a.md", Json::array({card("p")}));
  // The comparison is exact: a capital letter or a trailing blank breaks the streak just as a
  // wrong answer does, yet the text is stored as it was sent.
  const std::pair<std::string, std::int64_t> answers[] = {
      {"correct", 1}, {"correct", 2}, {"correct", 3}, {"incorrect", 0}, {"correct", 1}, {"Correct", 0}, {"correct ", 0},
  };
  for (const auto& [result, streak] : answers) {
    EXPECT_EQ(ok("study_record_review", review(1, result, 9, 77)), Json(nullptr));
    // Box and due time are taken over unchanged. The streak is the one value the command works out
    // itself, from the row before.
    EXPECT_EQ(rows("SELECT box, due_at, consecutive_correct, last_result FROM review_state"),
              std::vector<std::string>{"9|77|" + std::to_string(streak) + "|" + result});
  }
  // Seven answers leave seven events, while review_state keeps one row that is overwritten.
  EXPECT_EQ(rows("SELECT COUNT(*), MIN(deck_id) FROM review_events"), std::vector<std::string>{"7|1"});
  // Box 9 is stored as sent and is never mastered.
  EXPECT_EQ(ok("study_deck_list")[0]["masteredCount"], 0);
  // A card without a state row gets one.
  sql("DELETE FROM review_state");
  ok("study_record_review", review(1, "correct"));
  // With no row to build on, the streak starts again at 1.
  EXPECT_EQ(rows("SELECT consecutive_correct FROM review_state"), std::vector<std::string>{"1"});
}

TEST_F(Mirror, AnAnswerThatCannotBeStoredLeavesNoTrace) {
  sign_out();
  create("D", "/n/a.md", Json::array({card("p")}));
  // The card is looked up before anything is written, so an unknown one leaves no event behind.
  EXPECT_EQ(fails("study_record_review", review(99, "correct")), "Query returned no rows");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM review_events"), std::vector<std::string>{"0"});
  // Without a device id the answer is refused before it is stored, so a retry cannot count it twice.
  sql("DROP TABLE meta; CREATE TABLE meta_rows(key TEXT, value TEXT); CREATE VIEW meta AS SELECT * FROM meta_rows;");
  // The view can be read but not written, so the lookup finds no device id and storing a new one
  // fails.
  EXPECT_EQ(fails("study_record_review", review(1, "correct")), "cannot modify meta because it is a view");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM review_events"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT last_result FROM review_state"), std::vector<std::string>{"∅"});
}

TEST_F(Mirror, ADeckInARootIsWrittenWithItsIdentitiesAndKeepsItsFileWhenRenamed) {
  // One root lies inside the other. The deck's source is in the outer one only, and that is where
  // its file is expected.
  set_roots({sync_root(), sync_root() / "Inner"});
  const auto id = create("Cells: 1/2", (sync_root() / "Bio/cell.md").string(),
                         {card("p1", R"(["a","b"])"), card("p2"), card("p3")}, "mcq");
  const auto deck = rows("SELECT uuid, rel_path, dirty FROM decks")[0];
  // The uuid is random, so its 36 characters are cut off and the rest is compared exactly. The
  // colon and slash of the title do not reach the file name, and dirty is 0 once the file is
  // written.
  const std::string uuid = deck.substr(0, 36);
  EXPECT_EQ(deck.substr(36), "|Vellumly/Studio/Quizzes/Cells 1 2.deck.json|0");
  EXPECT_EQ(rows("SELECT str_id FROM cards ORDER BY ord"), (std::vector<std::string>{"c1", "c2", "c3"}));
  const fs::path file = sync_root() / "Vellumly/Studio/Quizzes/Cells 1 2.deck.json";
  // Keys are in alphabetical order and choices are written as real JSON, not as the stored string.
  // Boxes and due times are absent, since they are kept apart in the review files.
  EXPECT_EQ(read_file(file),
            R"({"cards":[{"answer":"A:p1","cardType":"mcq","choices":["a","b"],"id":"c1","prompt":"p1","sourceExcerpt":""},)"
            R"({"answer":"A:p2","cardType":"flashcard","choices":null,"id":"c2","prompt":"p2","sourceExcerpt":""},)"
            R"({"answer":"A:p3","cardType":"flashcard","choices":null,"id":"c3","prompt":"p3","sourceExcerpt":""}],)"
            R"("deckId":")" + uuid + R"(","deckType":"mcq","schema":1,"title":"Cells: 1/2"})");

  ok("study_deck_rename", {{"deckId", id}, {"title", "  Zellen  "}});
  EXPECT_NE(read_file(file).find(R"("title":"Zellen")"), std::string::npos);
  // The whole row is as before, so the path recorded at the first export decides the file, not the
  // new title.
  EXPECT_EQ(rows("SELECT uuid, rel_path, dirty FROM decks"), std::vector<std::string>{deck});
  EXPECT_EQ(files_below(sync_root()).size(), 1u);

  // A deck file deleted by hand is written again under a name from the title.
  fs::remove(file);
  // The title is the same as before, and the command still writes the missing file.
  ok("study_deck_rename", {{"deckId", id}, {"title", "Zellen"}});
  EXPECT_TRUE(fs::exists(sync_root() / "Vellumly/Studio/Quizzes/Zellen.deck.json"));
  EXPECT_EQ(rows("SELECT rel_path FROM decks"), std::vector<std::string>{"Vellumly/Studio/Quizzes/Zellen.deck.json"});

  // Another device's file of the same deck, under another name, is rewritten instead of doubled.
  fs::create_directories(sync_root() / "Old/Studio/Flashcards");
  // Neither the name nor the folder fits the deck any more, so only the deckId inside the file can
  // lead to it.
  fs::rename(sync_root() / "Vellumly/Studio/Quizzes/Zellen.deck.json", sync_root() / "Old/Studio/Flashcards/x.deck.json");
  ok("study_deck_rename", {{"deckId", id}, {"title", "Again"}});
  EXPECT_EQ(rows("SELECT rel_path FROM decks"), std::vector<std::string>{"Old/Studio/Flashcards/x.deck.json"});
  EXPECT_EQ(files_below(sync_root()).size(), 1u);
}

TEST_F(Mirror, ADeckOutsideEveryRootGetsItsIdentitiesButNoFile) {
  set_roots({sync_root()});
  create("Elsewhere", (home.home() / "Notes/a.md").string(), {card("1"), card("2")});
  // rel_path stays NULL and dirty is 0, so the deck is not left waiting for an export that has
  // nowhere to go.
  EXPECT_EQ(rows("SELECT length(uuid), rel_path, dirty FROM decks"), std::vector<std::string>{"36|∅|0"});
  EXPECT_EQ(rows("SELECT str_id FROM cards ORDER BY ord"), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_TRUE(files_below(sync_root()).empty());
}

TEST_F(Mirror, AnAnswerInARootIsMirroredIntoThisDevicesFiles) {
  set_roots({sync_root()});
  create("D", (sync_root() / "a.md").string(), {card("1"), card("2")});
  ok("study_record_review", review(2, "correct", 3, 1700000000));
  // The device id is the one row in meta at this point.
  const std::string device = rows("SELECT value FROM meta")[0];
  const std::string uuid = rows("SELECT uuid FROM decks")[0];
  // The database counts in seconds and the mirrored files in milliseconds, hence the factor. The
  // due time grows from 1700000000 to 1700000000000 in the same way.
  const auto answered = std::stoll(rows("SELECT answered_at FROM review_events")[0]) * 1000;
  EXPECT_EQ(read_file(sync_root() / ".study" / ("review." + device + ".json")),
            R"({")" + uuid + R"(":{"c2":{"box":3,"consecutiveCorrect":1,"dueAt":1700000000000,"lastResult":"correct","reviewedAt":)" +
                std::to_string(answered) + "}}}");
  // The log holds one JSON object per line, closed by a newline, so later answers can be appended.
  EXPECT_EQ(read_file(sync_root() / ".study" / ("events." + device + ".ndjson")),
            R"({"answeredAt":)" + std::to_string(answered) + R"(,"card":"c2","deck":")" + uuid + R"(","result":"correct"})" + "\n");

  // A review file that cannot be replaced: the answer is kept, the log gets no line.
  fs::remove(sync_root() / ".study" / ("review." + device + ".json"));
  // A folder with something in it stands where the file should go, so the file cannot be put in
  // place.
  fs::create_directories(sync_root() / ".study" / ("review." + device + ".json") / "x");
  EXPECT_EQ(ok("study_record_review", review(1, "incorrect")), Json(nullptr));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM review_events"), std::vector<std::string>{"2"});
  const std::string log = read_file(sync_root() / ".study" / ("events." + device + ".ndjson"));
  // Still the line of the first answer: the log is written only after the review file has been
  // replaced.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST_F(Mirror, RemovingADeckDeletesItsFileFirstAndKeepsTheReviewFiles) {
  set_roots({sync_root()});
  const auto a = create("A", (sync_root() / "a.md").string(), Json::array({card("1")}));
  const auto b = create("B", (sync_root() / "b.md").string(), Json::array({card("1")}));
  ok("study_record_review", review(1, "correct"));
  const fs::path file_a = sync_root() / "Vellumly/Studio/Flashcards/A.deck.json";
  const fs::path file_b = sync_root() / "Vellumly/Studio/Flashcards/B.deck.json";
  ASSERT_TRUE(fs::exists(file_a));
  EXPECT_EQ(ok("study_deck_remove", {{"deckId", a}}), Json(nullptr));
  EXPECT_FALSE(fs::exists(file_a));
  // The review and event files of this device remain, though the deck they speak of is gone.
  EXPECT_EQ(files_below(sync_root() / ".study").size(), 2u);

  // A file that cannot be deleted keeps the deck listed.
  fs::remove(file_b);
  // Writing below file_b turns that path into a folder, which cannot be deleted as a file. The
  // rows are removed only after the file, so the deck is still listed.
  write_file(file_b / "inside", "x");
  EXPECT_EQ(fails("study_deck_remove", {{"deckId", b}}), "could not delete the deck file: Is a directory (os error 21)");
  EXPECT_EQ(ok("study_deck_list").size(), 1u);
  // One deleted by hand is no obstacle.
  fs::remove_all(file_b);
  EXPECT_EQ(ok("study_deck_remove", {{"deckId", b}}), Json(nullptr));
  EXPECT_EQ(ok("study_deck_list"), Json::array());
}

TEST_F(Mirror, RootsOfAnotherAccountAndASignedOutDeviceAreNeverTouched) {
  set_roots({sync_root("Theirs")}, kOtherAccount);
  write_file(sync_root("Theirs") / "keep.md", "mine");
  // Runs the commands that would write to a root and checks that they still work on the database
  // alone.
  auto run_everything = [&] {
    const auto id = create("D", (sync_root("Theirs") / "n.md").string(), {card("1"), card("2")});
    // The id is read from the deck because the second run creates new cards, whose ids do not
    // start at 1 again.
    const auto first = ok("study_deck_get", {{"deckId", id}})["cards"][0]["id"].get<std::int64_t>();
    ok("study_record_review", review(first, "correct"));
    ok("study_deck_rename", {{"deckId", id}, {"title", "E"}});
    ok("study_rebuild");
    EXPECT_EQ(ok("study_deck_get", {{"deckId", id}})["cards"].size(), 2u);
    ok("study_deck_remove", {{"deckId", id}});
  };
  run_everything();
  // files_below lists the content along with the path, so a changed file would show as well as an
  // added one.
  EXPECT_EQ(files_below(sync_root("Theirs")), std::vector<std::string>{"keep.md: mine"});
  // The root now belongs to this account, so in the second run being signed out is the only thing
  // that protects it.
  set_roots({sync_root("Theirs")}, kAccount);
  sign_out();
  run_everything();
  EXPECT_EQ(files_below(sync_root("Theirs")), std::vector<std::string>{"keep.md: mine"});
}

}  // namespace
}  // namespace vellumly::study::testing
