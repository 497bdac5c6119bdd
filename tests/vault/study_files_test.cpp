// The study files a device writes into a sync root, byte for byte, and the rules that name them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/file_ops.hpp"
#include "common/user_error.hpp"
#include "vault/state_file.hpp"
#include "vault/study_layout/layout.hpp"
#include "support/temp_home.hpp"

namespace vellumly::study_layout {
namespace {

namespace fs = std::filesystem;
using vellumly::testing::read_file;
using vellumly::testing::write_file;

// Expected bytes are read from the source tree at run time, through a directory the build passes
// in as a macro. Changing a writer's output therefore means changing the matching golden file as
// well.
std::string golden(const std::string& name) {
  return read_file(fs::path(VELLUMLY_SYNC_TESTS_DIR) / "golden" / name);
}

class StudyFiles : public ::testing::Test {
 protected:
  vellumly::testing::TempHome home;
  // Only a path: nothing here creates the folder, so the writers under test have to make the
  // parents they need.
  fs::path root() const { return home.root() / "sync"; }
};

TEST_F(StudyFiles, ADeckFileIsWrittenCompactSortedAndUnescapedBeyondControlCharacters) {
  // The first card carries a newline, a tab, a raw control byte, quotes, a backslash and non-ASCII
  // text. The second has an empty fifth field and no stored choices, so the golden file also
  // settles how absent values are written.
  const std::vector<DeckCard> cards = {
      {"c1", "mcq", "Was umgibt die Zelle?\nZeile 2\t\x1f / \"zitiert\" \\", "Die Membran", "Zellen – Einführung",
       R"(["Kern",1,null])"},
      {"c2", "MCQ", "Front", "Back", "", std::nullopt},
  };
  const fs::path file = root() / "Vellumly/Studio/Quizzes/Zellbiologie Grundlagen.deck.json";
  write_state_json(file, build_deck_json("5f0c6a2e-8d1b-4c3e-9a7f-2b6d4e8f1a3c", "Zellbiologie: Grundlagen", "mcq", cards));
  EXPECT_EQ(read_file(file), golden("deck.json"));
}

TEST_F(StudyFiles, AReviewFileHoldsEveryDeckAndCardSortedAndReplacesOnlyTheGivenCard) {
  // The b-deck entry goes in first, so sorted output cannot come from insertion order. Cards c9
  // and c10 tell text order, where c10 comes first, from number order.
  write_review_state(root(), "dev", "b-deck", "c2", review_state_json(3, 90000, 2, "correct", 5000));
  write_review_state(root(), "dev", "a-deck", "c9", review_state_json(1, 0, 0, "correct", 1));
  write_review_state(root(), "dev", "a-deck", "c10", review_state_json(1, 0, 0, std::nullopt, 7000));
  // Writes a-deck/c9 a second time. The writer has to read the file back and swap this one state
  // while c10 and b-deck keep theirs.
  write_review_state(root(), "dev", "a-deck", "c9", review_state_json(5, -1000, 4, "incorrect", 6000));
  EXPECT_EQ(read_file(root() / ".study/review.dev.json"), golden("review.json"));
  // The writer leaves no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / ".study"), fs::directory_iterator()), 1);
}

TEST_F(StudyFiles, AReviewFileOfAnotherShapeStartsOverButADeckEntryOfAnotherShapeIsKept) {
  const fs::path file = root() / ".study/review.dev.json";
  struct Case {
    std::string before;
    std::string after;
  };
  // Two rules meet here. A file that does not parse, nests too deeply or is no object at the top
  // is replaced by a fresh one. If the file is usable but the entry for deck d is text or null, it
  // stays as it was and the new card is not stored.
  const Case cases[] = {
      {"[1,2]", R"({"d":{"c1":{"box":2}}})"},
      {"not json", R"({"d":{"c1":{"box":2}}})"},
      {R"({"d":"text","e":{"x":1}})", R"({"d":"text","e":{"x":1}})"},
      {R"({"d":null})", R"({"d":null})"},
      // Nested deeper than any reader here accepts: not taken for a review file.
      {R"({"d":{"c0":)" + std::string(300, '[') + std::string(300, ']') + "}}", R"({"d":{"c1":{"box":2}}})"},
      {R"({"d":{"c0":)" + std::string(100, '[') + std::string(100, ']') + "}}",
       R"({"d":{"c0":)" + std::string(100, '[') + std::string(100, ']') + R"(,"c1":{"box":2}}})"},
      {R"({"z":{"k":[]}, "d":{"c0":{"box":9},"c1":{"box":1}}})", R"({"d":{"c0":{"box":9},"c1":{"box":2}},"z":{"k":[]}})"},
  };
  for (const auto& c : cases) {
    write_file(file, c.before);
    // The same card is written in every case, so `after` is the whole file once d/c1 has become
    // {"box":2}. Cards and decks beside it must survive, as c0 and z do in the last case.
    write_review_state(root(), "dev", "d", "c1", Doc{{"box", 2}});
    EXPECT_EQ(read_file(file), c.after) << c.before;
  }
}

TEST_F(StudyFiles, TheAnswerLogAppendsOneLineEachAndClosesAnUnfinishedLine) {
  const fs::path log = root() / ".study/events.dev.ndjson";
  append_review_event(root(), "dev", "b-deck", "c2", "correct", 5000);
  append_review_event(root(), "dev", "a-deck", "c9", "Incorrect é", 6000);
  EXPECT_EQ(read_file(log), golden("events.ndjson"));

  // A log that stops in the middle of a line. The next append must put a newline first; otherwise
  // the new event would be glued to the fragment and both would be unreadable. The fragment itself
  // is kept.
  write_file(log, "{\"answeredAt\":1,\"ca");
  append_review_event(root(), "dev", "d", "c1", "correct", 2);
  EXPECT_EQ(read_file(log), "{\"answeredAt\":1,\"ca\n{\"answeredAt\":2,\"card\":\"c1\",\"deck\":\"d\",\"result\":\"correct\"}\n");
}

TEST_F(StudyFiles, StateFilesAreReplacedWholeOrNotAtAll) {
  const fs::path file = root() / "deep/er/state.json";
  state_file::write_state_file(file, "old");
  EXPECT_EQ(read_file(file), "old");
  for (auto op : {common::FileOp::Write, common::FileOp::Fsync, common::FileOp::Rename}) {
    // Makes one step of the replacement fail with a full disk: the write, the sync to disk or the
    // rename. After any of them the old text must still be readable under the final name.
    common::file_faults::Scoped fault(op, 1, ENOSPC);
    EXPECT_THROW(state_file::write_state_file(file, "new"), common::OsError);
    EXPECT_EQ(read_file(file), "old");
    // A count of one means the failed attempt also took its temporary file away, since the state
    // file is the only entry left.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  }
  // The first path ends in a slash and so has an empty file name; the second ends in "..". Neither
  // names a file that could be replaced.
  for (const fs::path& bad : {root() / "dir/", fs::path(root() / "x/..")}) {
    try {
      state_file::write_state_file(bad, "x");
      ADD_FAILURE() << bad;
    } catch (const common::OsError& e) {
      EXPECT_STREQ(e.what(), "state file needs a name");
    }
  }
}

TEST(StudyLayout, TheDeepestRootHoldsAPathAndTheLaterOfEqualRootsWins) {
  // The last two roots are the same folder spelled differently. Path comparison tells them apart
  // by the trailing slash, so the expected "/data/notes" shows that the later entry was chosen.
  const std::vector<fs::path> roots = {"/sync", "/sync/work", "/data/notes/", "/data/notes"};
  struct Case {
    const char* path;
    std::optional<fs::path> root;
  };
  // Matching goes by whole path components: /sync/workshop is not inside /sync/work and falls back
  // to /sync, and /syncx has no root. A root contains itself, and doubled slashes and "." are
  // ignored.
  const Case cases[] = {
      {"/sync/work/bio/cell.md", fs::path("/sync/work")},
      {"/sync/workshop/x.md", fs::path("/sync")},
      {"/sync/work", fs::path("/sync/work")},
      {"/sync", fs::path("/sync")},
      {"/syncx/a.md", std::nullopt},
      {"/elsewhere/x.md", std::nullopt},
      {"/data/notes/a.md", fs::path("/data/notes")},
      {"/data//notes/./a.md", fs::path("/data/notes")},
  };
  for (const auto& c : cases) EXPECT_EQ(root_for_path(roots, c.path), c.root) << c.path;
  EXPECT_EQ(root_for_path({}, "/sync/a.md"), std::nullopt);
}

TEST(StudyLayout, TitlesBecomeDeckFileNames) {
  // Characters unfit for a file name, control characters and Unicode spaces turn into a space, and
  // runs of spaces shrink to one. Dots at the ends are stripped once, then the spaces: "a . ."
  // loses its last dot and the space before it, and stays "a .". If nothing is left the name is
  // Deck.
  const std::pair<std::string, std::string> cases[] = {
      {"Cells: Part 1/2?", "Cells Part 1 2"},
      {"  Biology \t  101 ", "Biology 101"},
      {"...Notes...", "Notes"},
      {". a .", "a"},
      {"a . .", "a ."},
      {"???", "Deck"},
      {"", "Deck"},
      {"a\\b|c<d>e*f\"g", "a b c d e f g"},
      {"x\x01y\x7fz\xc2\x85w\xc2\x9fv", "x y z w v"},
      {"Zellbiologie\xe2\x80\x83Grundlagen\xe3\x80\x80ü", "Zellbiologie Grundlagen ü"},
      {"MiXeD Case", "MiXeD Case"},
  };
  for (const auto& [title, base] : cases) EXPECT_EQ(deck_base_name(title), base) << title;
}

TEST_F(StudyFiles, ANewDeckFileTakesTheFirstFreeNameInItsTypesFolder) {
  const fs::path quizzes = root() / "Vellumly/Studio/Quizzes";
  write_file(root() / "Vellumly/Studio/Flashcards/Deck.deck.json", "{}");
  write_file(root() / "Vellumly/Studio/Flashcards/Deck (2).deck.json", "{}");
  auto chosen = choose_deck_file_path(root(), "flashcard", "");
  EXPECT_EQ(chosen.relative, "Vellumly/Studio/Flashcards/Deck (3).deck.json");
  EXPECT_EQ(chosen.absolute, root() / "Vellumly/Studio/Flashcards/Deck (3).deck.json");
  EXPECT_EQ(choose_deck_file_path(root(), "mcq", "Cells").relative, "Vellumly/Studio/Quizzes/Cells.deck.json");
  // The type is compared exactly. Only "mcq" leads to Quizzes, so "MCQ" lands in Flashcards.
  EXPECT_EQ(choose_deck_file_path(root(), "MCQ", "Cells").relative, "Vellumly/Studio/Flashcards/Cells.deck.json");
  // A dangling link is something at that name: the new file must not replace it.
  fs::create_directories(quizzes);
  // A check that follows links would report this name as free, because the target does not exist.
  // The search has to look at the link itself.
  fs::create_symlink(root() / "nowhere", quizzes / "Cells.deck.json");
  EXPECT_EQ(choose_deck_file_path(root(), "mcq", "Cells").relative, "Vellumly/Studio/Quizzes/Cells (2).deck.json");
  EXPECT_FALSE(fs::exists(quizzes / "Cells (2).deck.json"));
}

TEST_F(StudyFiles, TheFreeNameSearchGivesUpAfterItsLimit) {
  const fs::path dir = root() / "Vellumly/Studio/Quizzes";
  fs::create_directories(dir);
  // Occupies the plain name, which counts as candidate 1, and then "Full (2)" up to the limit.
  for (int n = 1; n <= kMaxDeckNameCandidates; ++n) {
    const std::string name = n == 1 ? "Full.deck.json" : "Full (" + std::to_string(n) + ").deck.json";
    ::close(::open((dir / name).c_str(), O_CREAT | O_WRONLY, 0644));
  }
  try {
    choose_deck_file_path(root(), "mcq", "Full");
    ADD_FAILURE();
  } catch (const common::UserError& e) {
    EXPECT_STREQ(e.what(), "no free deck file name for Full");
  }
  ::unlink((dir / "Full (10000).deck.json").c_str());
  // Only the last candidate was freed, so finding it shows that the limit is inclusive.
  EXPECT_EQ(choose_deck_file_path(root(), "mcq", "Full").relative, "Vellumly/Studio/Quizzes/Full (10000).deck.json");
}

TEST(StudyLayout, ChoicesAreDerivedFromTheStoredText) {
  // Anything but a JSON array gives null. Inside an array, elements that are not strings become ""
  // rather than being dropped, so the positions hold: ["a", 2, null] keeps its three places.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {R"(["a", 2, null])", R"(["a","",""])"},
      {"[]", "[]"},
      {R"(["x",{"k":"v"},["y"],true])", R"(["x","","",""])"},
      {R"({"a":1})", "null"},
      {"not json", "null"},
      {"\"a\"", "null"},
      {"", "null"},
      {std::nullopt, "null"},
  };
  for (const auto& [stored, member] : cases) EXPECT_EQ(compact(choices_member(stored)), member) << stored.value_or("none");
}

TEST(StudyLayout, DeckIdsTimesAndFileNames) {
  EXPECT_EQ(deck_id_of(Doc{{"deckId", "D"}}, "rel"), "D");
  // An empty id, a number, an array document and a missing member all fall back to the relative
  // path, which then serves as the deck's id.
  for (const Doc& doc : {Doc{{"deckId", ""}}, Doc{{"deckId", 5}}, Doc::array(), Doc{{"other", "x"}}}) {
    EXPECT_EQ(deck_id_of(doc, "rel/a.deck.json"), "rel/a.deck.json") << doc.dump();
  }
  EXPECT_EQ(seconds_to_ms(100), 100000);
  // INT64_MAX / 999 times 1000 is just past the range, so the conversion must stop at the limit
  // instead of wrapping around.
  EXPECT_EQ(seconds_to_ms(INT64_MAX / 999), INT64_MAX);
  EXPECT_EQ(seconds_to_ms(INT64_MIN / 999), INT64_MIN);
  EXPECT_EQ(ms_to_seconds(100999), 100);
  // Rounds down, not toward zero: -1 ms belongs to second -1. For INT64_MIN the C++ division
  // truncates upward, hence the extra -1 in the next expectation.
  EXPECT_EQ(ms_to_seconds(-1), -1);
  EXPECT_EQ(ms_to_seconds(INT64_MIN), INT64_MIN / 1000 - 1);
  EXPECT_EQ(study_file_path("/r", "review", "dev-1", "json"), fs::path("/r/.study/review.dev-1.json"));
  EXPECT_EQ(study_file_path("/r", "events", "dev-1", "ndjson"), fs::path("/r/.study/events.dev-1.ndjson"));
}

}  // namespace
}  // namespace vellumly::study_layout
