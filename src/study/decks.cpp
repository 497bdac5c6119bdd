/*
 * Carries out the deck commands against the local study database, and keeps a deck's file in its
 * sync root in step when the deck changes. Create and rename store their rows first and then go
 * through export_after_change, which takes study_lock() and calls export_deck_file. Remove takes
 * the same lock itself but works the other way round, file first and rows second. List, get and
 * stats only query and shape the rows into JSON. Arguments are parsed before sql_guard is entered,
 * and the database work runs inside it.
 */
#include "study/decks.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/os_error.hpp"
#include "common/unicode.hpp"
#include "study/constants.hpp"
#include "study/export.hpp"
#include "study/store.hpp"
#include "vault/study_layout/layout.hpp"
#include "sync/account.hpp"

namespace vellumly::study {

namespace {

using core::Json;

// A card as the create command receives it. It has no id or position: the row id comes from the
// insert, and the place in the payload's list becomes ord.
struct NewCard {
  std::string card_type;
  std::string prompt;
  std::string answer;
  std::string source_excerpt;
  std::optional<std::string> choices;
};

struct DeckCreatePayload {
  std::string title;
  std::string source_path;
  std::string source_kind;
  std::string source_hash;
  std::string deck_type;
  std::vector<NewCard> cards;
};

}  // namespace
}  // namespace vellumly::study

namespace vellumly::json {

// The specialization has to stand in the namespace of the Record template, so the study namespace
// is closed and reopened around it. It must also come before the first use that would instantiate
// Record for this type.
template <>
struct Record<study::NewCard> {
  static constexpr std::string_view name = "NewCard";
  static constexpr auto fields = std::make_tuple(
      field("cardType", &study::NewCard::card_type), field("prompt", &study::NewCard::prompt),
      field("answer", &study::NewCard::answer), field("sourceExcerpt", &study::NewCard::source_excerpt),
      field("choices", &study::NewCard::choices));
};

// Ties the JSON names to the members; a member added to the struct needs its own entry here as
// well.
template <>
struct Record<study::DeckCreatePayload> {
  static constexpr std::string_view name = "DeckCreatePayload";
  static constexpr auto fields = std::make_tuple(
      field("title", &study::DeckCreatePayload::title), field("sourcePath", &study::DeckCreatePayload::source_path),
      field("sourceKind", &study::DeckCreatePayload::source_kind),
      field("sourceHash", &study::DeckCreatePayload::source_hash),
      field("deckType", &study::DeckCreatePayload::deck_type), field("cards", &study::DeckCreatePayload::cards));
};

}  // namespace vellumly::json

namespace vellumly::study {

namespace {

// Keeps a stored NULL apart from an empty string: the first becomes JSON null, the second "".
Json text_or_null(const Statement& st, int column) {
  if (st.is_null(column)) return nullptr;
  return st.column_text(column);
}

// Writes the deck's file after a change; the command's own work is already stored, and a deck
// whose export did not complete is exported again by the next rebuild.
void export_after_change(core::App& app, Database& db, std::int64_t deck_id) {
  // The lock and the lookup of the roots are inside the try too, so a std::exception from either
  // is dropped like one from the export, and the command still answers with success.
  try {
    std::lock_guard lock(study_lock());
    export_deck_file(db, deck_id, sync::active_sync_roots(app));
  } catch (const std::exception&) {
  }
}

// Binds the time only when the query has a second parameter, because SQLite rejects a bind to an
// index the statement lacks.
std::int64_t count(Database& db, std::string_view sql, std::int64_t deck_id, std::int64_t now) {
  Statement st = index::prepare(db, sql);
  st.bind(1, deck_id);
  if (st.parameter_count() >= 2) st.bind(2, now);
  return st.step() ? st.column_int(0) : 0;
}

}  // namespace

// Stores the deck, its cards and their first review states in one transaction and answers with the
// new deck's id. One time stamp serves all rows.
core::Reply study_deck_create(core::Call& call) {
  const auto payload = call.arg<DeckCreatePayload>("payload");
  return sql_guard([&]() -> core::Reply {
    Database& db = open_study_db(call.app());
    const std::int64_t now = index::now_seconds();
    std::int64_t deck_id = 0;
    {
      // The inner block ends the transaction and releases its statements before the export, which
      // issues updates of its own on the same connection.
      common::Transaction tx(db);
      Statement deck = index::prepare(db,
                                      "INSERT INTO decks(title, source_path, source_kind, source_hash, deck_type, "
                                      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)");
      deck.bind(1, payload.title)
          .bind(2, payload.source_path)
          .bind(3, payload.source_kind)
          .bind(4, payload.source_hash)
          .bind(5, payload.deck_type)
          .bind(6, now)
          .run();
      // Must be read before the first card is inserted, since that insert replaces the
      // connection's last row id.
      deck_id = db.last_insert_rowid();
      Statement card = index::prepare(db,
                                      "INSERT INTO cards(deck_id, card_type, prompt, answer, choices, source_excerpt, "
                                      "ord) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      // A new card starts in box 1 and is due at once: created at 1000, it has due_at 1000 and
      // matches due_at <= 1000. The NULL last_result marks it as not yet answered.
      Statement state = index::prepare(db,
                                       "INSERT INTO review_state(card_id, box, due_at, consecutive_correct, "
                                       "last_result, updated_at) VALUES (?1, 1, ?2, 0, NULL, ?2)");
      for (std::size_t i = 0; i < payload.cards.size(); ++i) {
        const auto& c = payload.cards[i];
        card.reset();
        card.bind(1, deck_id).bind(2, c.card_type).bind(3, c.prompt).bind(4, c.answer);
        // SQLite keeps old bindings across a reset, so the NULL is bound explicitly; otherwise a
        // card without choices could take over those of the card before it.
        if (c.choices) card.bind(5, *c.choices);
        else card.bind_null(5);
        card.bind(6, c.source_excerpt).bind(7, static_cast<std::int64_t>(i)).run();
        state.reset();
        // The card insert was the latest one, so the last row id is the card's id here.
        state.bind(1, db.last_insert_rowid()).bind(2, now).run();
      }
      tx.commit();
    }
    export_after_change(call.app(), db, deck_id);
    return Json(deck_id);
  });
}

// Counts with one subquery per figure, so a deck without cards is still listed with zeros;
// COALESCE turns the NULL sum of no rows into 0. Cards in boxes 1, 5 and 5 give a masteredCount of
// 2 and a boxSum of 11.
core::Reply study_deck_list(core::Call& call) {
  return sql_guard([&]() -> core::Reply {
    Database& db = open_study_db(call.app());
    const std::int64_t now = index::now_seconds();
    Statement st = index::prepare(db, R"sql(
SELECT d.id, d.title, d.source_path, d.deck_type, d.created_at,
  (SELECT COUNT(*) FROM cards c WHERE c.deck_id = d.id) AS card_count,
  (SELECT COUNT(*) FROM cards c JOIN review_state rs ON rs.card_id = c.id WHERE c.deck_id = d.id AND rs.due_at <= ?1) AS due_count,
  (SELECT COUNT(*) FROM cards c JOIN review_state rs ON rs.card_id = c.id WHERE c.deck_id = d.id AND rs.box = 5) AS mastered_count,
  (SELECT COALESCE(SUM(rs.box), 0) FROM cards c JOIN review_state rs ON rs.card_id = c.id WHERE c.deck_id = d.id) AS box_sum
FROM decks d ORDER BY d.created_at DESC)sql");
    st.bind(1, now);
    Json out = Json::array();
    while (st.step()) {
      // The numbers follow the SELECT list, not the order of the JSON keys: created_at is column
      // 4.
      out.push_back(Json{{"id", st.column_int(0)},
                         {"title", st.column_text(1)},
                         {"sourcePath", st.column_text(2)},
                         {"deckType", st.column_text(3)},
                         {"cardCount", st.column_int(5)},
                         {"dueCount", st.column_int(6)},
                         {"masteredCount", st.column_int(7)},
                         {"boxSum", st.column_int(8)},
                         {"createdAt", st.column_int(4)}});
    }
    return out;
  });
}

core::Reply study_deck_get(core::Call& call) {
  const auto deck_id = call.arg<std::int64_t>("deckId");
  return sql_guard([&]() -> core::Reply {
    Database& db = open_study_db(call.app());
    Statement deck = index::prepare(db,
                                    "SELECT id, title, source_path, source_kind, source_hash, deck_type, created_at, "
                                    "updated_at FROM decks WHERE id = ?1");
    deck.bind(1, deck_id);
    // An unknown id is answered with null rather than an error.
    if (!deck.step()) return Json(nullptr);
    Json record{{"id", deck.column_int(0)},          {"title", deck.column_text(1)},
                {"sourcePath", deck.column_text(2)}, {"sourceKind", deck.column_text(3)},
                {"sourceHash", deck.column_text(4)}, {"deckType", deck.column_text(5)},
                {"createdAt", deck.column_int(6)},   {"updatedAt", deck.column_int(7)}};
    // The LEFT JOIN keeps cards that have no review state; they are reported below as box 1, due
    // at 0, with a streak of 0.
    Statement st = index::prepare(db,
                                  "SELECT c.id, c.deck_id, c.card_type, c.prompt, c.answer, c.choices, "
                                  "c.source_excerpt, c.ord, rs.box, rs.due_at, rs.consecutive_correct, rs.last_result "
                                  "FROM cards c LEFT JOIN review_state rs ON rs.card_id = c.id WHERE c.deck_id = ?1 "
                                  "ORDER BY c.ord ASC");
    st.bind(1, deck_id);
    Json cards = Json::array();
    while (st.step()) {
      cards.push_back(Json{{"id", st.column_int(0)},
                           {"deckId", st.column_int(1)},
                           {"cardType", st.column_text(2)},
                           {"prompt", st.column_text(3)},
                           {"answer", st.column_text(4)},
                           {"choices", text_or_null(st, 5)},
                           {"sourceExcerpt", st.column_text(6)},
                           {"ord", st.column_int(7)},
                           {"box", st.is_null(8) ? 1 : st.column_int(8)},
                           {"dueAt", st.is_null(9) ? 0 : st.column_int(9)},
                           {"consecutiveCorrect", st.is_null(10) ? 0 : st.column_int(10)},
                           {"lastResult", text_or_null(st, 11)}});
    }
    return Json{{"deck", std::move(record)}, {"cards", std::move(cards)}};
  });
}

// The total counts cards alone, while the other figures join review_state and so pass over cards
// without a state. An unknown deck gives zeros.
core::Reply study_deck_stats(core::Call& call) {
  const auto deck_id = call.arg<std::int64_t>("deckId");
  return sql_guard([&]() -> core::Reply {
    Database& db = open_study_db(call.app());
    const std::int64_t now = index::now_seconds();
    // Ends in AND, so a condition has to be appended to each use.
    static constexpr std::string_view kJoin =
        "SELECT COUNT(*) FROM cards c JOIN review_state rs ON rs.card_id = c.id WHERE c.deck_id = ?1 AND ";
    const std::int64_t total = count(db, "SELECT COUNT(*) FROM cards WHERE deck_id = ?1", deck_id, now);
    const std::int64_t due = count(db, std::string(kJoin) + "rs.due_at <= ?2", deck_id, now);
    const std::int64_t mastered = count(db, std::string(kJoin) + "rs.box = 5", deck_id, now);
    const std::int64_t never = count(db, std::string(kJoin) + "rs.last_result IS NULL", deck_id, now);
    return Json{{"total", total}, {"dueNow", due}, {"mastered", mastered}, {"neverReviewed", never}};
  });
}

core::Reply study_deck_rename(core::Call& call) {
  const auto deck_id = call.arg<std::int64_t>("deckId");
  const auto title = call.arg<std::string>("title");
  return sql_guard([&]() -> core::Reply {
    Database& db = open_study_db(call.app());
    const std::int64_t now = index::now_seconds();
    // A view into title, which outlives it. "  Cells " is stored as "Cells", and a title of blanks
    // alone is refused before anything is written.
    const std::string_view trimmed = common::trim_unicode_whitespace(title);
    if (trimmed.empty()) throw UserError(std::string(kEmptyTitle));
    // The dirty mark puts the deck on the next rebuild's export list and keeps the import from
    // replacing the new title with the one still in the file. A completed export clears it.
    index::prepare(db, "UPDATE decks SET title = ?1, updated_at = ?2, dirty = 1 WHERE id = ?3")
        .bind(1, trimmed)
        .bind(2, now)
        .bind(3, deck_id)
        .run();
    export_after_change(call.app(), db, deck_id);
    return Json(nullptr);
  });
}

core::Reply study_deck_remove(core::Call& call) {
  const auto deck_id = call.arg<std::int64_t>("deckId");
  return sql_guard([&]() -> core::Reply {
    Database& db = open_study_db(call.app());
    const auto roots = sync::active_sync_roots(call.app());
    // The file goes first: a deck whose file cannot be deleted stays listed, so the user can
    // try again; the other devices would otherwise bring the deck back.
    std::lock_guard lock(study_lock());
    Statement st = index::prepare(db, "SELECT rel_path, source_path FROM decks WHERE id = ?1");
    st.bind(1, deck_id);
    // A NULL rel_path means no file is recorded; then, as when no root holds the source, only the
    // rows are deleted.
    if (st.step() && !st.is_null(0)) {
      if (auto root = study_layout::root_for_path(roots, st.column_text(1))) {
        if (auto file = inside_root(*root, st.column_text(0))) {
          if (::unlink(file->c_str()) != 0) {
            // Saved at once, since later calls may change errno. ENOENT is accepted because the
            // file is already gone, which is the result wanted.
            const int err = errno;
            if (err != ENOENT) throw UserError(std::string(kDeleteFileFailed) + common::os_error_text(err));
          }
        }
      }
    }
    // Releases the query, which may still stand on its row, before the transaction starts.
    st = Statement();
    // All or nothing: cards without their deck would stay behind otherwise.
    common::Transaction tx(db);
    // The order matters: review_state rows are found through the cards table, so they have to go
    // before the cards do.
    for (std::string_view sql : {"DELETE FROM review_events WHERE deck_id = ?1",
                                 "DELETE FROM review_state WHERE card_id IN (SELECT id FROM cards WHERE deck_id = ?1)",
                                 "DELETE FROM cards WHERE deck_id = ?1", "DELETE FROM decks WHERE id = ?1"}) {
      index::prepare(db, sql).bind(1, deck_id).run();
    }
    tx.commit();
    return Json(nullptr);
  });
}

}  // namespace vellumly::study
