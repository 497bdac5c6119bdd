// The study rebuild over real roots: decks out, review states out, deck files and newer states in.
#include <gtest/gtest.h>

#include <thread>

#include "index/index_db.hpp"
#include "study/rebuild.hpp"
#include "study_fixture.hpp"

namespace vellumly::study::testing {
namespace {

using vellumly::testing::read_file;
using vellumly::testing::write_file;
using Rebuild = StudyFixture;

// Card a has its fields filled in, with an object among its choices; card b has only an id and a
// prompt and shows the defaults.
const char* kDeckD = R"({"cards":[{"answer":"A","cardType":"mcq","choices":["x",{"k":1}],"id":"a","prompt":"P a","sourceExcerpt":"E"},)"
                     R"({"id":"b","prompt":"P b"}],"deckId":"D","deckType":"mcq","schema":1,"title":"Deck D"})";

// Starts a test signed in with one sync root. The deck files are placed by hand in the folder
// where quizzes are kept.
class RebuildFixture : public Rebuild {
 protected:
  void SetUp() override { set_roots({sync_root()}); }
  fs::path deck_file(const std::string& name = "D") const {
    return sync_root() / "Vellumly/Studio/Quizzes" / (name + ".deck.json");
  }
  // Needs a command that has already stored the device id; before that there is no row to read.
  std::string device() { return rows("SELECT value FROM meta")[0]; }
  std::string now_text() { return std::to_string(index::now_seconds()); }
};

TEST_F(RebuildFixture, ADeckFileArrivesWithItsCardsAndTheNewestStateOfAnotherDevice) {
  write_file(deck_file(), kDeckD);
  write_file(sync_root() / ".study/review.other-device.json",
             R"({"D":{"a":{"box":3,"consecutiveCorrect":2,"dueAt":90000,"lastResult":"correct","reviewedAt":5000}}})");
  // Taken before the run, as a lower bound for the times it stores.
  const std::string before = now_text();
  EXPECT_EQ(ok("study_rebuild"), Json(nullptr));
  // The times are compared inside the query and come out as 1. The deck file itself serves as the
  // source path, since the file names no note.
  const auto deck = rows("SELECT title, source_path, source_kind, source_hash, deck_type, created_at = updated_at, "
                         "created_at >= " + before + ", uuid, rel_path, dirty FROM decks");
  EXPECT_EQ(deck, std::vector<std::string>{"Deck D|" + (sync_root() / "Vellumly/Studio/Quizzes/D.deck.json").string() +
                                           "|note||mcq|1|1|D|Vellumly/Studio/Quizzes/D.deck.json|0"});
  // Card b gets the type flashcard, an empty answer, NULL choices and its position in the file as
  // ord.
  EXPECT_EQ(rows("SELECT str_id, card_type, prompt, answer, choices, source_excerpt, ord FROM cards ORDER BY id"),
            (std::vector<std::string>{R"(a|mcq|P a|A|["x",{"k":1}]|E|0)", "b|flashcard|P b||∅||1"}));
  // The file's milliseconds arrive as seconds: 90000 becomes 90 and 5000 becomes 5.
  EXPECT_EQ(rows("SELECT box, due_at, consecutive_correct, last_result, updated_at FROM review_state WHERE card_id = 1"),
            std::vector<std::string>{"3|90|2|correct|5"});
  // A card nobody has answered is due at once. Its updated_at of -1 lies below a real review time,
  // so a state that arrives later can win.
  EXPECT_EQ(rows("SELECT box, due_at >= " + before + ", consecutive_correct, last_result, updated_at FROM review_state WHERE card_id = 2"),
            std::vector<std::string>{"1|1|0|∅|-1"});
  // Only a state answered here goes out, and this device never writes another's file.
  EXPECT_FALSE(fs::exists(sync_root() / ".study" / ("review." + device() + ".json")));

  // The same file again changes nothing but the deck's time.
  sql("UPDATE decks SET updated_at = 1");
  // Whole rows are compared, ids included, so deleting the cards and inserting them again would be
  // noticed.
  const auto cards = rows("SELECT * FROM cards");
  const auto states = rows("SELECT * FROM review_state");
  ok("study_rebuild");
  EXPECT_EQ(rows("SELECT * FROM cards"), cards);
  EXPECT_EQ(rows("SELECT * FROM review_state"), states);
  EXPECT_EQ(rows("SELECT COUNT(*), updated_at >= " + before + " FROM decks"), std::vector<std::string>{"1|1"});
  // Importing does not write the file back, not even in another key order.
  EXPECT_EQ(read_file(deck_file()), kDeckD);
}

TEST_F(RebuildFixture, OnlyCardsWithAnIdArriveAndFilesWithoutIdOrTitleAreNamedByTheirPath) {
  // Text, an object without an id and one with an empty id are passed over. "MCQ" is not the exact
  // word, so that card becomes a flashcard.
  write_file(deck_file(), R"({"cards":["text",{"prompt":"no id"},{"id":""},{"id":"x","cardType":"MCQ"}],"deckId":"D"})");
  write_file(deck_file("Cells (2)"), R"({"cards":[],"deckType":"mcq","title":""})");
  write_file(deck_file("NoCards"), R"({"deckId":"N","title":"t"})");
  write_file(deck_file("Array"), R"([1,2])");
  ok("study_rebuild");
  // Without a deckId the relative path becomes the identity, and a missing or empty title is taken
  // from the file name. An empty card list is accepted, while a file with no list or one that is
  // not an object brings no deck. The ids also show that files are taken in path order.
  EXPECT_EQ(rows("SELECT uuid, title, deck_type FROM decks ORDER BY id"),
            (std::vector<std::string>{"Vellumly/Studio/Quizzes/Cells (2).deck.json|Cells (2)|mcq", "D|D|flashcard"}));
  // ord is 3, the place in the file's list, not the number of cards accepted so far.
  EXPECT_EQ(rows("SELECT str_id, card_type, ord FROM cards"), std::vector<std::string>{"x|flashcard|3"});
}

TEST_F(RebuildFixture, ADeckRetitledHereKeepsItsTitleWhileItsCardsFollowTheFile) {
  write_file(deck_file(), kDeckD);
  ok("study_rebuild");
  // The retitle's own export fails (the file is a folder for the moment), so the deck stays dirty.
  fs::rename(deck_file(), deck_file("D.saved"));
  fs::create_directories(deck_file() / "blocker");
  // The name that would follow from the new title is blocked as well.
  fs::create_directories(sync_root() / "Vellumly/Studio/Quizzes/Local title.deck.json/blocker");
  // While signed out, the retitle reaches the database only.
  sign_out();
  ok("study_deck_rename", {{"deckId", 1}, {"title", "Local title"}});
  fs::remove_all(deck_file());
  fs::rename(deck_file("D.saved"), deck_file());
  // Both the title and a prompt are changed, to show that a dirty deck protects the first and not
  // the second.
  std::string changed = kDeckD;
  changed.replace(changed.find("P a"), 3, "P a2");
  changed.replace(changed.find("Deck D"), 6, "Remote");
  write_file(deck_file(), changed);
  app = make_app(kAccount);
  // Another run of the import alone: the export pass would write the local title out first.
  sql("UPDATE decks SET dirty = 1");
  {
    auto d = db();
    ensure_study_schema(d);
    // Calls the import step directly, with a made-up time in place of the clock.
    import_deck_files(d, {sync_root()}, 12345);
  }
  // The deck is still dirty after the import, so its title is still waiting to go out.
  EXPECT_EQ(rows("SELECT title, dirty FROM decks"), std::vector<std::string>{"Local title|1"});
  EXPECT_EQ(rows("SELECT prompt FROM cards WHERE str_id = 'a'"), std::vector<std::string>{"P a2"});
  // The next full run exports the local title into the deck's file.
  ok("study_rebuild");
  EXPECT_EQ(rows("SELECT title, dirty FROM decks"), std::vector<std::string>{"Local title|0"});
  EXPECT_NE(read_file(deck_file()).find(R"("title":"Local title")"), std::string::npos);
}

TEST_F(RebuildFixture, StatesAreComparedInWholeSeconds) {
  write_file(deck_file(), kDeckD);
  ok("study_rebuild");
  const std::string review_file = (sync_root() / ".study/review.z.json").string();
  struct Case {
    std::int64_t file_reviewed_at;
    std::string local_after;  // box|updated_at
    bool pushed;
  };
  // The local state is from second 100. 100999 ms rounds down to 100, a tie: the local state stays
  // and nothing is pushed. 99999 ms is second 99, so the local one is newer and goes out. 101000
  // ms is second 101, so the file's state comes in.
  const Case cases[] = {
      {100999, "2|100", false},
      {99999, "2|100", true},
      {101000, "4|101", false},
  };
  for (const auto& c : cases) {
    sql("UPDATE review_state SET box = 2, due_at = 7, consecutive_correct = 1, last_result = 'correct', updated_at = 100 WHERE card_id = 1");
    // Clears this device's own file from the round before, which would otherwise hold the state
    // already and hide a push.
    fs::remove_all(sync_root() / ".study");
    write_file(review_file, R"({"D":{"a":{"box":4,"reviewedAt":)" + std::to_string(c.file_reviewed_at) + "}}}");
    ok("study_rebuild");
    EXPECT_EQ(rows("SELECT box, updated_at FROM review_state WHERE card_id = 1"), std::vector<std::string>{c.local_after})
        << c.file_reviewed_at;
    const fs::path mine = sync_root() / ".study" / ("review." + device() + ".json");
    EXPECT_EQ(fs::exists(mine), c.pushed) << c.file_reviewed_at;
    if (c.pushed) {
      EXPECT_EQ(read_file(mine), R"({"D":{"a":{"box":2,"consecutiveCorrect":1,"dueAt":7000,"lastResult":"correct","reviewedAt":100000}}})");
      // Once pushed, the own file holds it: the next run pushes nothing.
      const auto mtime = fs::last_write_time(mine);
      // The unchanged time shows the file was not written at all, not even with the same content.
      ok("study_rebuild");
      EXPECT_EQ(fs::last_write_time(mine), mtime);
    }
  }
}

TEST_F(RebuildFixture, AStateKeyedByTheRelativePathOrRootNameCountsWhenItIsNewer) {
  write_file(deck_file(), kDeckD);
  const std::string rel = "Vellumly/Studio/Quizzes/D.deck.json";
  struct Case {
    std::string file;
    std::string box_a;
  };
  // A state can be filed under the deck id, the relative path, or the root's name plus that path.
  // At equal times the deck id wins, so the second case gives 3. Within a file the milliseconds
  // count: 9001 beats 9000 although both are second 9.
  const Case cases[] = {
      {R"({")" + rel + R"(":{"a":{"box":2,"reviewedAt":9000}}})", "2"},
      {R"({"D":{"a":{"box":3,"reviewedAt":9000}},")" + rel + R"(":{"a":{"box":2,"reviewedAt":9000}}})", "3"},
      {R"({"D":{"a":{"box":3,"reviewedAt":9000}},")" + rel + R"(":{"a":{"box":2,"reviewedAt":9001}}})", "2"},
      {R"({"D":{"a":{"box":3,"reviewedAt":9000}},"Sync/)" + rel + R"(":{"a":{"box":5,"reviewedAt":9500}}})", "5"},
  };
  // Brings the cards in first, since the checks below look at card 1.
  ok("study_rebuild");
  for (const auto& c : cases) {
    // With no local state left, the result depends on the file alone.
    sql("DELETE FROM review_state");
    fs::remove_all(sync_root() / ".study");
    write_file(sync_root() / ".study/review.x.json", c.file);
    ok("study_rebuild");
    EXPECT_EQ(rows("SELECT box FROM review_state WHERE card_id = 1"), std::vector<std::string>{c.box_a}) << c.file;
  }
}

TEST_F(RebuildFixture, NothingIsEverDeletedAndLocalDecksGoOut) {
  write_file(deck_file(), kDeckD);
  ok("study_rebuild");
  fs::remove(deck_file());
  // A local deck made while signed out goes out at the next run.
  sign_out();
  // The source lies in the root, so only the missing account holds the export back.
  create("Later", (sync_root() / "n.md").string(), Json::array({card("q")}));
  EXPECT_TRUE(files_below(sync_root() / "Vellumly/Studio/Flashcards").empty());
  app = make_app(kAccount);
  ok("study_rebuild");
  // The deck and its cards stay although their file is gone: a missing file is not taken as a wish
  // to delete.
  EXPECT_EQ(rows("SELECT uuid, title FROM decks WHERE id = 1"), std::vector<std::string>{"D|Deck D"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM cards WHERE deck_id = 1"), std::vector<std::string>{"2"});
  EXPECT_TRUE(fs::exists(sync_root() / "Vellumly/Studio/Flashcards/Later.deck.json"));
  // The run does not write the removed file again either.
  EXPECT_FALSE(fs::exists(deck_file()));
}

TEST_F(RebuildFixture, SignedOutTheRunTouchesNothing) {
  write_file(deck_file(), kDeckD);
  sign_out();
  EXPECT_EQ(ok("study_rebuild"), Json(nullptr));
  // The tables are there and empty, so the run is skipped without an error.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM decks"), std::vector<std::string>{"0"});
  // Only the deck file from the start; no .study folder was made.
  EXPECT_EQ(files_below(sync_root()).size(), 1u);
}

TEST_F(RebuildFixture, AnUnreadableStudyFolderFailsTheImportWithTheSystemsText) {
  write_file(deck_file(), kDeckD);
  // A plain file takes the place of the folder, so listing it fails. The error reaches the caller
  // instead of being read as a folder without reviews.
  write_file(sync_root() / ".study", "a file");
  EXPECT_EQ(fails("study_rebuild"), "Not a directory (os error 20)");
}

TEST_F(RebuildFixture, RunsAtTheSameTimeNeverInsertADeckOrCardTwice) {
  for (int i = 0; i < 20; ++i) {
    // The card ids repeat from deck to deck, so they identify a card only together with its deck.
    write_file(deck_file("N" + std::to_string(i)),
               R"({"cards":[{"id":"a"},{"id":"b"},{"id":"c"}],"deckId":"N)" + std::to_string(i) + R"("})");
  }
  std::vector<std::thread> runs;
  // The four threads share one app and start on an empty database, so they compete to insert the
  // same decks.
  for (int i = 0; i < 4; ++i) runs.emplace_back([&] { ok("study_rebuild"); });
  for (auto& t : runs) t.join();
  // A deck inserted twice would raise the first number above the second. 20 decks with 3 cards
  // give the 60 below.
  EXPECT_EQ(rows("SELECT COUNT(*), COUNT(DISTINCT uuid) FROM decks"), std::vector<std::string>{"20|20"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM cards"), std::vector<std::string>{"60"});
}

}  // namespace
}  // namespace vellumly::study::testing
