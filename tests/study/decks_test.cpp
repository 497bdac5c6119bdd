// The deck commands through the real dispatcher, on a real index.db.
#include <gtest/gtest.h>

#include "index/constants.hpp"
#include "study/export.hpp"
#include "study/store.hpp"
#include "study_fixture.hpp"

namespace vellumly::study::testing {
namespace {

using Decks = StudyFixture;

std::vector<std::string> columns(common::Database& db, const std::string& table) {
  std::vector<std::string> out;
  common::Statement st = db.prepare("PRAGMA table_info(" + table + ")");
  while (st.step()) out.push_back(st.column_text(1));
  return out;
}

TEST_F(Decks, AFreshDataFolderGetsEveryStudyTableWithTheAddedColumns) {
  sign_out();
  // This first command is what creates the tables, so it has to come before the schema is looked
  // at.
  EXPECT_EQ(ok("study_deck_list"), Json::array());
  auto d = db();
  EXPECT_EQ(columns(d, "decks"), (std::vector<std::string>{"id", "title", "source_path", "source_kind", "source_hash",
                                                            "deck_type", "created_at", "updated_at", "rel_path", "uuid",
                                                            "dirty"}));
  EXPECT_EQ(columns(d, "cards"), (std::vector<std::string>{"id", "deck_id", "card_type", "prompt", "answer", "choices",
                                                            "source_excerpt", "ord", "str_id"}));
  EXPECT_EQ(columns(d, "review_state"), (std::vector<std::string>{"card_id", "box", "due_at", "consecutive_correct",
                                                                   "last_result", "updated_at"}));
  EXPECT_EQ(columns(d, "review_events"), (std::vector<std::string>{"id", "card_id", "deck_id", "result", "answered_at"}));
  EXPECT_EQ(columns(d, "meta"), (std::vector<std::string>{"key", "value"}));
  // The second pair of LIKE patterns narrows the list to the study indexes, so indexes that belong
  // to the note index do not get in the way.
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' AND (name LIKE '%deck%' "
                 "OR name LIKE '%review%') ORDER BY name"),
            (std::vector<std::string>{"idx_cards_deck", "idx_decks_source", "idx_review_events_card"}));
  // The note index's tables are there too.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sqlite_master WHERE name = 'notes'"), std::vector<std::string>{"1"});
}

// The old decks table already has uuid but lacks rel_path and dirty, and cards lacks str_id. The
// columns therefore have to be looked for one by one; the presence of one says nothing about the
// others.
TEST_F(Decks, AnOlderDatabaseGetsTheMissingColumnsAndKeepsItsRows) {
  fs::create_directories(home.app_data());
  {
    // The inner scope closes this connection before the command opens the same file.
    auto d = common::Database::open(home.app_data() / index::kIndexDbFileName);
    d.exec(R"sql(
CREATE TABLE decks(id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, source_path TEXT NOT NULL, source_kind TEXT NOT NULL, source_hash TEXT NOT NULL, deck_type TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, uuid TEXT);
CREATE TABLE cards(id INTEGER PRIMARY KEY AUTOINCREMENT, deck_id INTEGER NOT NULL, card_type TEXT NOT NULL, prompt TEXT NOT NULL, answer TEXT NOT NULL, choices TEXT, source_excerpt TEXT NOT NULL, ord INTEGER NOT NULL);
INSERT INTO decks VALUES (7, 'Old', '/n/a.md', 'note', '', 'flashcard', 1, 2, NULL);
INSERT INTO cards VALUES (3, 7, 'flashcard', 'p', 'a', NULL, '', 0);
)sql");
  }
  sign_out();
  // Repeated because SQLite refuses to add a column that exists: a migration that did not look
  // first would fail on the second round.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ok("study_deck_list").size(), 1u);
  // ∅ is how rows() prints NULL. The old row gets no identity from a mere listing, and dirty
  // starts at 0.
  EXPECT_EQ(rows("SELECT id, title, rel_path, uuid, dirty FROM decks"), std::vector<std::string>{"7|Old|∅|∅|0"});
  EXPECT_EQ(rows("SELECT id, str_id FROM cards"), std::vector<std::string>{"3|∅"});
  auto d = db();
  // Only the last column is compared, since uuid stood in this table before rel_path was added and
  // the full order differs from that of a fresh database.
  EXPECT_EQ(columns(d, "decks").back(), "dirty");
  EXPECT_EQ(columns(d, "cards").back(), "str_id");
}

TEST_F(Decks, AStudyTableThatCannotBeMadeFailsTheCommandWithTheDatabasesText) {
  fs::create_directories(home.app_data());
  {
    auto d = common::Database::open(home.app_data() / index::kIndexDbFileName);
    // The view occupies the name of the cards table. Creating the table if it is missing passes
    // over it, and the index on it is the step that fails, hence the text expected below.
    d.exec("CREATE TABLE real_cards(x); CREATE VIEW cards AS SELECT * FROM real_cards;");
  }
  EXPECT_EQ(fails("study_deck_list"), "views may not be indexed");
}

TEST_F(Decks, TheDeviceIdIsMadeOnceAndAnyStoredValueIsKept) {
  auto d = db();
  // No command runs in this test, so the meta table that holds the id has to be made by hand
  // first.
  ensure_study_schema(d);
  const std::string id = study_device_id(d);
  // An ASSERT, because the checks below index into the string. 36 is 32 hex digits plus 4 dashes.
  ASSERT_EQ(id.size(), 36u);
  // Position 14 holds the UUID version, 4 for a random one, and position 19 the variant, which
  // must be 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_EQ(study_device_id(d), id);
  // A second connection sees the same id, so it comes from the database and not from something
  // kept with the first connection.
  EXPECT_EQ(study_device_id(*std::make_unique<common::Database>(db())), id);
  // The stored text is handed back as it is, even when it does not have the shape of a UUID.
  d.exec("UPDATE meta SET value = 'Legacy Device' WHERE key = 'device_id'");
  EXPECT_EQ(study_device_id(d), "Legacy Device");
}

TEST_F(Decks, CreatedDecksListWithTheirCountsNewestFirst) {
  sign_out();
  EXPECT_EQ(create("Empty", "/n/e.md", Json::array()), 1);
  const auto id = create("Bio", "/n/b.md", {card("p1", R"(["x","y"])"), card("p2"), card("p3")}, "mcq");
  // Both decks can be created within the same second, which would leave their order open. Moving
  // the first one back 10 seconds settles it.
  sql("UPDATE decks SET created_at = created_at - 10 WHERE id = 1");
  Json list = ok("study_deck_list");
  ASSERT_EQ(list.size(), 2u);
  Json first = list[0];
  // The creation time depends on the clock, so it is taken out before the exact comparison. The
  // dump also pins the order of the keys. Three new cards in box 1 give a boxSum of 3, and they
  // are due at once.
  first.erase("createdAt");
  EXPECT_EQ(first.dump(), R"({"id":2,"title":"Bio","sourcePath":"/n/b.md","deckType":"mcq","cardCount":3,)"
                          R"("dueCount":3,"masteredCount":0,"boxSum":3})");
  EXPECT_EQ(list[1]["title"], "Empty");
  EXPECT_EQ(list[1]["cardCount"], 0);
  EXPECT_EQ(list[1]["boxSum"], 0);

  // Boxes moved by hand: 5 counts as mastered, a future due time is not due, a card without
  // state counts only as a card.
  sql("UPDATE review_state SET box = 5, due_at = due_at + 100000 WHERE card_id = 1");
  sql("UPDATE review_state SET box = 9 WHERE card_id = 2");
  sql("DELETE FROM review_state WHERE card_id = 3");
  Json summary = ok("study_deck_list")[0];
  EXPECT_EQ(summary["cardCount"], 3);
  // Only card 2 is due: card 1 was pushed 100000 seconds ahead and card 3 has no state row.
  EXPECT_EQ(summary["dueCount"], 1);
  // Mastered means box 5 exactly, so card 1 counts and card 2 in box 9 does not.
  EXPECT_EQ(summary["masteredCount"], 1);
  // 5 for card 1 plus 9 for card 2; the card without a state adds nothing.
  EXPECT_EQ(summary["boxSum"], 14);
  // neverReviewed is 2 for the two state rows that are left, neither of which holds an answer.
  // Card 3 has no row and is counted in the total alone.
  EXPECT_EQ(ok("study_deck_stats", {{"deckId", id}}).dump(), R"({"total":3,"dueNow":1,"mastered":1,"neverReviewed":2})");
  // An unknown deck gives zeros rather than an error.
  EXPECT_EQ(ok("study_deck_stats", {{"deckId", 99}}).dump(), R"({"total":0,"dueNow":0,"mastered":0,"neverReviewed":0})");
}

TEST_F(Decks, ADeckOpensWithItsCardsInOrderAndMissingStatesReadAsNew) {
  sign_out();
  Json c2 = card("p2");
  c2["choices"] = nullptr;
  // The blanks around the title are kept here: creating stores it as sent, while renaming trims
  // it.
  const auto id = create("  Bio  ", "/n/b.md", {card("p1", "not even json"), c2, card("p3")});
  // The cards start with ord 0, 1 and 2. Moving p1 to 5 makes the order p2, p3, p1, which differs
  // from the order of their ids.
  sql("UPDATE cards SET ord = 5 WHERE prompt = 'p1'");
  sql("DELETE FROM review_state WHERE card_id = 3");
  Json got = ok("study_deck_get", {{"deckId", id}});
  // The time is read back and built into the expected text. It appears as createdAt and updatedAt,
  // and as the due time of a new card, which is due from the moment it is made.
  const auto created = got["deck"]["createdAt"].get<std::int64_t>();
  EXPECT_EQ(got["deck"].dump(), R"({"id":1,"title":"  Bio  ","sourcePath":"/n/b.md","sourceKind":"note",)"
                                R"("sourceHash":"h","deckType":"flashcard","createdAt":)" +
                                    std::to_string(created) + R"(,"updatedAt":)" + std::to_string(created) + "}");
  ASSERT_EQ(got["cards"].size(), 3u);
  EXPECT_EQ(got["cards"][0].dump(), R"({"id":2,"deckId":1,"cardType":"flashcard","prompt":"p2","answer":"A:p2",)"
                                    R"("choices":null,"sourceExcerpt":"","ord":1,"box":1,"dueAt":)" +
                                        std::to_string(created) + R"(,"consecutiveCorrect":0,"lastResult":null})");
  EXPECT_EQ(got["cards"][1]["prompt"], "p3");
  // Without a state row the due time reads as 0, so the card is long due.
  EXPECT_EQ(got["cards"][1]["dueAt"], 0);
  // Stored choices that do not parse as JSON come back as a plain string, so one bad value does
  // not keep the deck from opening.
  EXPECT_EQ(got["cards"][2]["choices"], "not even json");
  // An unknown deck is answered with null, not with an error.
  EXPECT_EQ(ok("study_deck_get", {{"deckId", 42}}), Json(nullptr));
}

TEST_F(Decks, ArgumentsThatDoNotDecodeAreRefusedBeforeTheCommandRuns) {
  sign_out();
  // The cases go inwards: no payload, a payload of the wrong type, a payload without a field, and
  // a list element of the wrong type. The message names the outer argument even when the fault
  // lies deeper.
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "invalid args `payload` for command `study_deck_create`: command study_deck_create missing required key payload"},
      {{{"payload", 5}}, "invalid args `payload` for command `study_deck_create`: invalid type: integer `5`, expected struct DeckCreatePayload"},
      {{{"payload", {{"title", "t"}, {"sourcePath", "s"}, {"sourceKind", "k"}, {"sourceHash", "h"}, {"deckType", "d"}}}},
       "invalid args `payload` for command `study_deck_create`: missing field `cards`"},
      {{{"payload", {{"title", "t"}, {"sourcePath", "s"}, {"sourceKind", "k"}, {"sourceHash", "h"}, {"deckType", "d"}, {"cards", {1}}}}},
       "invalid args `payload` for command `study_deck_create`: invalid type: integer `1`, expected struct NewCard"},
  };
  for (const auto& [args, text] : cases) EXPECT_EQ(fails("study_deck_create", args), text);
  // A number sent as a string is not converted.
  EXPECT_EQ(fails("study_deck_get", {{"deckId", "1"}}),
            "invalid args `deckId` for command `study_deck_get`: invalid type: string \"1\", expected i64");
  // Nothing ran: not even the database was made.
  EXPECT_FALSE(fs::exists(home.app_data() / index::kIndexDbFileName));
}

TEST_F(Decks, ACreateThatFailsPartWayLeavesNothing) {
  sign_out();
  // Run for its side effect: the trigger below needs the cards table to exist.
  ok("study_deck_list");
  // ord counts from 0, so the third card is refused after the deck and two cards have gone in.
  // ABORT undoes only the failing statement and leaves the transaction open, so the zeros below
  // depend on the command rolling back the rest.
  sql("CREATE TRIGGER no_third BEFORE INSERT ON cards WHEN NEW.ord = 2 BEGIN SELECT RAISE(ABORT, 'card refused'); END");
  EXPECT_EQ(fails("study_deck_create", {{"payload",
                                         {{"title", "t"}, {"sourcePath", "/n/a.md"}, {"sourceKind", "note"},
                                          {"sourceHash", ""}, {"deckType", "mcq"},
                                          {"cards", {card("1"), card("2"), card("3")}}}}}),
            "card refused");
  EXPECT_EQ(rows("SELECT (SELECT COUNT(*) FROM decks), (SELECT COUNT(*) FROM cards), (SELECT COUNT(*) FROM review_state)"),
            std::vector<std::string>{"0|0|0"});
}

TEST_F(Decks, RenamingTrimsTheTitleAndRefusesABlankOne) {
  sign_out();
  const auto id = create("Old", "/n/a.md", Json::array());
  // The last one ends in an ideographic space, so blank is judged by Unicode white space and not
  // just ASCII. The no-break space in the rename below is trimmed for the same reason.
  for (const char* blank : {"", "   ", "\t\n\u3000"}) {
    EXPECT_EQ(fails("study_deck_rename", {{"deckId", id}, {"title", blank}}), "A deck title cannot be empty.");
  }
  EXPECT_EQ(ok("study_deck_rename", {{"deckId", id}, {"title", " \u00a0New title\t"}}), Json(nullptr));
  // Renaming an unknown deck succeeds without doing anything.
  EXPECT_EQ(ok("study_deck_rename", {{"deckId", 404}, {"title", "x"}}), Json(nullptr));
  // The deck stays dirty because nothing is exported while signed out; the mark keeps the change
  // for a later run.
  EXPECT_EQ(rows("SELECT title, dirty FROM decks"), std::vector<std::string>{"New title|1"});
}

TEST_F(Decks, RemovingADeckTakesItsRowsAllOrNothing) {
  sign_out();
  // Json::array spells out a list of one, since a single value in braces could also be read as
  // that value itself.
  const auto keep = create("Keep", "/n/k.md", Json::array({card("k")}));
  const auto gone = create("Gone", "/n/g.md", {card("a"), card("b")});
  // Card 1 belongs to the deck that stays, so card 2 is the first of the one to be removed. The
  // answer gives that deck a row in review_events as well.
  ok("study_record_review", {{"cardId", 2}, {"result", "correct"}, {"newBox", 2}, {"newDueAt", 1}});
  // A failure at the last statement undoes the ones before it.
  sql("CREATE TRIGGER keep_decks BEFORE DELETE ON decks BEGIN SELECT RAISE(ABORT, 'deck is held'); END");
  EXPECT_EQ(fails("study_deck_remove", {{"deckId", gone}}), "deck is held");
  // Three cards, three states and one event: the counts from before the attempt.
  EXPECT_EQ(rows("SELECT (SELECT COUNT(*) FROM cards), (SELECT COUNT(*) FROM review_state), (SELECT COUNT(*) FROM review_events)"),
            std::vector<std::string>{"3|3|1"});
  sql("DROP TRIGGER keep_decks");
  EXPECT_EQ(ok("study_deck_remove", {{"deckId", gone}}), Json(nullptr));
  EXPECT_EQ(ok("study_deck_remove", {{"deckId", 404}}), Json(nullptr));
  EXPECT_EQ(rows("SELECT id FROM decks"), std::vector<std::string>{std::to_string(keep)});
  // What is left is the card and state of the kept deck. The single event belonged to the removed
  // one.
  EXPECT_EQ(rows("SELECT (SELECT COUNT(*) FROM cards), (SELECT COUNT(*) FROM review_state), (SELECT COUNT(*) FROM review_events)"),
            std::vector<std::string>{"1|1|0"});
}

// Stored ids are kept, even doubled ones, and are reserved before a gap is filled. A gap at
// position i tries c(i+1) and counts up until one is free: with "c3" stored first, the second card
// takes c2, and the third finds c3 taken and gets c4. An empty string counts as no id, and a "c1"
// stored further down still pushes the first card to c2.
TEST(CardIds, ACardWithoutAnIdTakesTheFirstFreeOneFromItsPosition) {
  using Ids = std::vector<std::optional<std::string>>;
  const std::pair<Ids, std::vector<std::string>> cases[] = {
      {{std::nullopt, std::nullopt, std::nullopt}, {"c1", "c2", "c3"}},
      {{std::nullopt, "c2", std::nullopt}, {"c1", "c2", "c3"}},
      {{std::nullopt, "c1", std::nullopt}, {"c2", "c1", "c3"}},
      {{"", "c1", ""}, {"c2", "c1", "c3"}},
      {{"c3", std::nullopt, std::nullopt}, {"c3", "c2", "c4"}},
      {{"x", "x", std::nullopt}, {"x", "x", "c3"}},
      {{}, {}},
  };
  for (const auto& [stored, ids] : cases) EXPECT_EQ(assign_card_ids(stored), ids);
}

}  // namespace
}  // namespace vellumly::study::testing
