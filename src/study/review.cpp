/*
 * Stores one review answer in the tables and then copies it to the study files. The command holds
 * the study lock throughout, settles the device id, and writes the new state and the answer in one
 * transaction. Only after the commit does the mirror run, and it reads the state back from the
 * tables, so the files receive what was stored. Failures before the commit reach the caller, while
 * exceptions inside the mirror are dropped.
 */
#include "study/review.hpp"

#include <cstdint>

#include "study/constants.hpp"
#include "study/store.hpp"
#include "vault/study_layout/layout.hpp"
#include "sync/account.hpp"

namespace vellumly::study {

namespace layout = study_layout;

namespace {

// Copies the card's stored state and its answer into the study files; silent on failure, since
// the answer is already stored and the next rebuild writes the state out again.
void mirror_review(core::App& app, Database& db, std::int64_t card_id, const std::string& device_id,
                   const std::string& result, std::int64_t now) {
  try {
    const auto roots = sync::active_sync_roots(app);
    if (roots.empty()) return;
    // The left join keeps a card that has no review state yet: its null columns become box 1, due
    // time 0 and streak 0 below. The join on decks is strict, so a card without a deck row yields
    // nothing.
    Statement st = index::prepare(db,
                                  "SELECT c.str_id, d.uuid, d.source_path, rs.box, rs.due_at, rs.consecutive_correct, "
                                  "rs.last_result FROM cards c JOIN decks d ON d.id = c.deck_id "
                                  "LEFT JOIN review_state rs ON rs.card_id = c.id WHERE c.id = ?1");
    st.bind(1, card_id);
    // The files name a card by its deck's uuid and its own str_id. Both columns were added without
    // a default and can be null; such a card stays in the tables only.
    if (!st.step() || st.is_null(0) || st.is_null(1)) return;
    const std::string str_id = st.column_text(0);
    const std::string uuid = st.column_text(1);
    const auto root = layout::root_for_path(roots, st.column_text(2));
    if (!root) return;
    const std::int64_t box = st.is_null(3) ? 1 : st.column_int(3);
    const std::int64_t due_ms = st.is_null(4) ? 0 : layout::seconds_to_ms(st.column_int(4));
    const std::int64_t streak = st.is_null(5) ? 0 : st.column_int(5);
    std::optional<std::string> last;
    if (!st.is_null(6)) last = st.column_text(6);
    const std::int64_t now_ms = layout::seconds_to_ms(now);
    layout::write_review_state(*root, device_id, uuid, str_id,
                               layout::review_state_json(box, due_ms, streak, last, now_ms));
    layout::append_review_event(*root, device_id, uuid, str_id, result, now_ms);
  } catch (const std::exception&) {
  }
}

}  // namespace

core::Reply study_record_review(core::Call& call) {
  const auto card_id = call.arg<std::int64_t>("cardId");
  const auto result = call.arg<std::string>("result");
  const auto new_box = call.arg<std::int64_t>("newBox");
  const auto new_due_at = call.arg<std::int64_t>("newDueAt");
  return sql_guard([&]() -> core::Reply {
    // Kept until the mirror has finished, so no other holder of the lock can replace the state
    // between the commit and the read-back.
    std::lock_guard lock(study_lock());
    Database& db = open_study_db(call.app());
    // Before the answer is stored: a failure after it would invite a retry that records the
    // answer twice.
    const std::string device_id = study_device_id(db);
    const std::int64_t now = index::now_seconds();
    {
      common::Transaction tx(db);
      Statement deck = index::prepare(db, "SELECT deck_id FROM cards WHERE id = ?1");
      deck.bind(1, card_id);
      // The tables declare no foreign keys, so this lookup is what stops an unknown card id from
      // gaining a state and an event.
      if (!deck.step()) throw UserError(std::string(kNoRows));
      const std::int64_t deck_id = deck.column_int(0);
      std::int64_t streak = 0;
      // Any result other than kCorrect leaves the streak at 0. A correct answer adds one to the
      // stored streak, so 3 becomes 4, and gives 1 when there is no earlier row or reading it
      // fails. At INT64_MAX the value stays put, because signed overflow is undefined.
      if (result == kCorrect) {
        streak = 1;
        try {
          Statement prev = index::prepare(db, "SELECT consecutive_correct FROM review_state WHERE card_id = ?1");
          prev.bind(1, card_id);
          if (prev.step()) streak = prev.column_int(0) < INT64_MAX ? prev.column_int(0) + 1 : INT64_MAX;
        } catch (const std::exception&) {
        }
      }
      index::prepare(db, kUpsertReviewState)
          .bind(1, card_id)
          .bind(2, new_box)
          .bind(3, new_due_at)
          .bind(4, streak)
          .bind(5, result)
          .bind(6, now)
          .run();
      // Events are only appended here, one row per answer, whereas review_state keeps a single row
      // per card.
      index::prepare(db, "INSERT INTO review_events(card_id, deck_id, result, answered_at) VALUES (?1, ?2, ?3, ?4)")
          .bind(1, card_id)
          .bind(2, deck_id)
          .bind(3, result)
          .bind(4, now)
          .run();
      tx.commit();
    }
    mirror_review(call.app(), db, card_id, device_id, result, now);
    return core::Json(nullptr);
  });
}

}  // namespace vellumly::study
