/*
 * Brings the study database and the files in the sync roots into step. A rebuild first exports
 * pending decks, then pushes answered review states that are newer than the files, and last
 * imports deck files and review states. The order matters: the export assigns the ids the push
 * selects by, and clears the dirty mark that would hold back an import. The push hands its merged
 * reviews to the import, which reads again only what is absent there. Review times are seconds in
 * the database and milliseconds in the files.
 */
#include "study/rebuild.hpp"

#include <limits>
#include <map>
#include <set>

#include "common/utf8.hpp"
#include <sqlite3.h>
#include "study/constants.hpp"
#include "study/export.hpp"
#include "vault/study_layout/layout.hpp"
#include "sync/account.hpp"

namespace vellumly::study {

namespace fs = std::filesystem;
namespace layout = study_layout;
using layout::Doc;

namespace {

std::optional<std::string> text_or_none(const Statement& st, int column) {
  if (st.is_null(column)) return std::nullopt;
  return st.column_text(column);
}

// Writes into this device's review file every answered local state newer than what the root's
// review files hold. Returns the merges it read, for roots it left unchanged.
std::map<fs::path, layout::MergedReviews> push_review_states(Database& db, const std::vector<fs::path>& roots,
                                                             const std::string& device_id) {
  std::map<fs::path, layout::MergedReviews> merges;
  std::set<fs::path> written;
  try {
    // Collects the decks that have both a file and a uuid before any review file is touched.
    std::vector<std::pair<std::string, std::string>> decks;  // uuid, source path
    {
      Statement st =
          index::prepare(db, "SELECT uuid, source_path FROM decks WHERE rel_path IS NOT NULL AND uuid IS NOT NULL");
      while (st.step()) decks.emplace_back(st.column_text(0), st.column_text(1));
    }
    // The condition on last_result limits the push to answered cards, so the starting state of a
    // new or imported card is not written out as a review.
    Statement states = index::prepare(db,
                                      "SELECT c.str_id, rs.box, rs.due_at, rs.consecutive_correct, rs.last_result, "
                                      "rs.updated_at FROM cards c JOIN review_state rs ON rs.card_id = c.id "
                                      "WHERE c.deck_id IN (SELECT id FROM decks WHERE uuid = ?1) "
                                      "AND c.str_id IS NOT NULL AND rs.last_result IS NOT NULL");
    for (const auto& [uuid, source_path] : decks) {
      const auto root = layout::root_for_path(roots, source_path);
      if (!root) continue;
      auto merge = merges.find(*root);
      // Review files are merged once per root, at the first deck that needs them, and shared by
      // the root's other decks.
      if (merge == merges.end()) merge = merges.emplace(*root, layout::merge_review_files(*root)).first;
      states.reset();
      states.bind(1, uuid);
      while (states.step()) {
        const std::string str_id = states.column_text(0);
        // The lowest value stands for a card without a state or review time in the files, so a
        // local answer counts as newer.
        std::int64_t file_time = std::numeric_limits<std::int64_t>::min();
        if (const Doc* state = layout::merged_state(merge->second, uuid, str_id)) {
          if (auto t = layout::int_member(*state, "reviewedAt")) file_time = *t;
        }
        const std::int64_t updated_at = states.column_int(5);
        // Compared in whole seconds, with a tie counting as already written: a local 5 against a
        // file's 5000 ms is skipped. Without the tie rule each run would write the same states
        // again.
        if (updated_at <= layout::ms_to_seconds(file_time)) continue;
        // Marked before the write, so the root counts as changed even when the write throws.
        written.insert(*root);
        layout::write_review_state(
            *root, device_id, uuid, str_id,
            layout::review_state_json(states.column_int(1), layout::seconds_to_ms(states.column_int(2)),
                                      states.column_int(3), text_or_none(states, 4),
                                      layout::seconds_to_ms(updated_at)));
      }
    }
  } catch (const std::exception&) {
    // A push that stops early is taken up by the next run.
  }
  // These merges were read before the writes and are out of date; the import reads such roots
  // afresh. This also runs after a push that stopped early.
  for (const auto& root : written) merges.erase(root);
  return merges;
}

// The last component of a root folder, when it is a usable name.
std::optional<std::string> root_name(const fs::path& root) {
  // Trailing slashes are cut first because the filename of "/data/Notes/" would be empty; this way
  // it gives "Notes". The root "/" has no name.
  std::string text = root.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::string name = fs::path(text).filename().native();
  if (name.empty() || name == "/" || !common::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::string string_member(const Doc& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A card of a deck file as it is imported: its content and its place in the file's list.
struct FileCard : layout::DeckCard {
  std::int64_t ord = 0;
};

// A card row as the import knows it. It is kept equal to the database while a file is processed,
// and updated_at is empty when the card has no review state.
struct LocalCard {
  std::int64_t id = 0;
  std::string card_type, prompt, answer, source_excerpt;
  std::optional<std::string> choices;
  std::int64_t ord = 0;
  std::optional<std::int64_t> updated_at;  // of its review state
};

// The state chosen for a card among the keys its deck may go by in review files.
const Doc* newest_state(const layout::MergedReviews& merged, const std::vector<std::string>& keys,
                        const std::string& card_id) {
  // The first state found is taken whatever its time, and a later key replaces it only with a
  // strictly newer one. On equal times the earlier key wins, and the uuid is listed first.
  const Doc* chosen = nullptr;
  std::int64_t chosen_time = 0;
  for (const auto& key : keys) {
    const Doc* state = layout::merged_state(merged, key, card_id);
    if (!state) continue;
    std::int64_t time = state->is_object() ? layout::int_member(*state, "reviewedAt").value_or(0) : 0;
    if (!chosen || time > chosen_time) {
      chosen = state;
      chosen_time = time;
    }
  }
  return chosen;
}

// Imports deck files through one set of prepared statements, reused for all roots and files. A
// statement is reset before it is bound again, and lookups are reset after reading so they do not
// stay open.
class Importer {
 public:
  Importer(Database& db, std::int64_t now) : db_(db), now_(now) {}

  void import_root(const fs::path& root, const std::vector<layout::DeckFileEntry>& entries,
                   const layout::MergedReviews& merged) {
    const auto name = root_name(root);
    for (const auto& entry : entries) import_entry(root, name, entry, merged);
  }

 private:
  void import_entry(const fs::path& root, const std::optional<std::string>& name, const layout::DeckFileEntry& entry,
                    const layout::MergedReviews& merged) {
    const Doc& doc = entry.document;
    // A document that is not an object, or has no cards array, is passed over without touching the
    // database.
    if (!doc.is_object()) return;
    auto cards_it = doc.find("cards");
    if (cards_it == doc.end() || !cards_it->is_array()) return;
    auto deck_type_it = doc.find("deckType");
    // Anything other than "mcq" is imported as a flashcard deck; the cards' own types follow the
    // same rule.
    const std::string deck_type(deck_type_it != doc.end() && deck_type_it->is_string() && *deck_type_it == "mcq"
                                    ? layout::kMcq
                                    : layout::kFlashcard);
    std::vector<FileCard> cards;
    std::int64_t i = 0;
    for (const auto& element : *cards_it) {
      // Counts skipped elements too, so ord is the place in the file: if the second of three cards
      // has no id, the others get 0 and 2.
      const std::int64_t ord = i++;
      if (!element.is_object()) continue;
      auto id = element.find("id");
      if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
      FileCard card;
      card.id = id->get<std::string>();
      auto type = element.find("cardType");
      card.card_type = type != element.end() && type->is_string() && *type == "mcq" ? layout::kMcq : layout::kFlashcard;
      card.prompt = string_member(element, "prompt");
      card.answer = string_member(element, "answer");
      card.source_excerpt = string_member(element, "sourceExcerpt");
      auto choices = element.find("choices");
      // Choices are kept as compact JSON text, which lets the comparison below work on plain
      // strings.
      if (choices != element.end() && choices->is_array()) card.choices = layout::compact(*choices);
      card.ord = ord;
      cards.push_back(std::move(card));
    }
    const std::string uuid = layout::deck_id_of(doc, entry.relative);
    std::string title = string_member(doc, "title");
    if (title.empty()) {
      // Without a title the deck is named after its file, with folders and the deck file suffix
      // removed.
      title = entry.relative.substr(entry.relative.rfind('/') == std::string::npos ? 0 : entry.relative.rfind('/') + 1);
      if (title.size() >= layout::kDeckFileSuffix.size() &&
          title.compare(title.size() - layout::kDeckFileSuffix.size(), std::string::npos, layout::kDeckFileSuffix) == 0) {
        title.resize(title.size() - layout::kDeckFileSuffix.size());
      }
    }
    // An imported deck has its own file as its source, a path below this root, from which
    // root_for_path can find the root later.
    const std::string source_path = common::utf8_lossy((root / entry.relative).native());

    std::int64_t deck_id = 0;
    find_deck_.reset();
    find_deck_.bind(1, uuid);
    if (find_deck_.step()) {
      deck_id = find_deck_.column_int(0);
      find_deck_.reset();
      // A deck retitled here keeps its title until its own file has been written.
      update_deck_.reset();
      // The WHERE clause skips a dirty deck altogether, so its type and rel_path stay as well. Its
      // cards are still imported below.
      update_deck_.bind(1, title).bind(2, deck_type).bind(3, entry.relative).bind(4, now_).bind(5, deck_id).run();
    } else {
      find_deck_.reset();
      insert_deck_.reset();
      insert_deck_.bind(1, title).bind(2, source_path).bind(3, deck_type).bind(4, now_).bind(5, uuid).bind(6, entry.relative).run();
      deck_id = db_.last_insert_rowid();
    }

    std::map<std::string, LocalCard> local;
    deck_cards_.reset();
    deck_cards_.bind(1, deck_id);
    while (deck_cards_.step()) {
      // A card without a shared id cannot be matched to the file and is left alone.
      if (deck_cards_.is_null(1)) continue;
      LocalCard c;
      c.id = deck_cards_.column_int(0);
      c.card_type = deck_cards_.column_text(2);
      c.prompt = deck_cards_.column_text(3);
      c.answer = deck_cards_.column_text(4);
      c.choices = text_or_none(deck_cards_, 5);
      c.source_excerpt = deck_cards_.column_text(6);
      c.ord = deck_cards_.column_int(7);
      if (!deck_cards_.is_null(8)) c.updated_at = deck_cards_.column_int(8);
      local.emplace(deck_cards_.column_text(1), std::move(c));  // the first of equal ids counts
    }
    deck_cards_.reset();

    // Review states may be filed under the uuid, the relative path, or that path with the root's
    // name in front, such as "Notes/bio/x" for "bio/x" in "Notes". The checks keep a key from
    // being listed twice.
    std::vector<std::string> keys{uuid};
    if (entry.relative != uuid) keys.push_back(entry.relative);
    if (name) {
      std::string prefixed = *name + "/" + entry.relative;
      if (prefixed != uuid && prefixed != entry.relative) keys.push_back(std::move(prefixed));
    }

    // Goes through the file's cards only; local cards missing from the file are not deleted.
    for (const auto& card : cards) {
      auto found = local.find(card.id);
      if (found != local.end()) {
        LocalCard& c = found->second;
        // Only a change is written: a rebuild that finds nothing new stays cheap.
        if (c.card_type != card.card_type || c.prompt != card.prompt || c.answer != card.answer ||
            c.choices != card.choices || c.source_excerpt != card.source_excerpt || c.ord != card.ord) {
          update_card_.reset();
          update_card_.bind(1, card.card_type).bind(2, card.prompt).bind(3, card.answer);
          if (card.choices) update_card_.bind(4, *card.choices);
          else update_card_.bind_null(4);
          update_card_.bind(5, card.source_excerpt).bind(6, card.ord).bind(7, c.id).run();
          // Keeps the copy current, so a second entry with the same id in this file is compared
          // with what was just written.
          c.card_type = card.card_type;
          c.prompt = card.prompt;
          c.answer = card.answer;
          c.choices = card.choices;
          c.source_excerpt = card.source_excerpt;
          c.ord = card.ord;
        }
      } else {
        insert_card_.reset();
        insert_card_.bind(1, deck_id).bind(2, card.card_type).bind(3, card.prompt).bind(4, card.answer);
        if (card.choices) insert_card_.bind(5, *card.choices);
        else insert_card_.bind_null(5);
        insert_card_.bind(6, card.source_excerpt).bind(7, card.ord).bind(8, card.id).run();
        // The row id must be taken before the state insert below, which may change it.
        LocalCard c{db_.last_insert_rowid(), card.card_type, card.prompt, card.answer, card.source_excerpt,
                    card.choices, card.ord, std::nullopt};
        insert_state_.reset();
        insert_state_.bind(1, c.id).bind(2, now_).run();
        // Read back because the insert does nothing when a state row already exists, and its time
        // then decides.
        read_state_.reset();
        read_state_.bind(1, c.id);
        if (read_state_.step()) c.updated_at = read_state_.column_int(0);
        read_state_.reset();
        found = local.emplace(card.id, std::move(c)).first;
      }
      apply_state(found->second, newest_state(merged, keys, card.id));
    }
  }

  // Stores a state from the review files if it is newer than the card's own. Missing members fall
  // back to box 1 and zeros, and a null state changes nothing.
  void apply_state(LocalCard& card, const Doc* state) {
    if (!state) return;
    std::int64_t box = 1, due_ms = 0, streak = 0, reviewed_ms = 0;
    std::optional<std::string> last;
    if (state->is_object()) {
      box = layout::int_member(*state, "box").value_or(1);
      due_ms = layout::int_member(*state, "dueAt").value_or(0);
      streak = layout::int_member(*state, "consecutiveCorrect").value_or(0);
      reviewed_ms = layout::int_member(*state, "reviewedAt").value_or(0);
      auto it = state->find("lastResult");
      if (it != state->end() && it->is_string()) last = it->get<std::string>();
    }
    const std::int64_t reviewed = layout::ms_to_seconds(reviewed_ms);
    // On a tie the local state stays: local 5 against 5000 ms returns, against 7000 ms the file's
    // state is written with time 7.
    if (card.updated_at && *card.updated_at >= reviewed) return;
    upsert_state_.reset();
    upsert_state_.bind(1, card.id).bind(2, box).bind(3, layout::ms_to_seconds(due_ms)).bind(4, streak);
    if (last) upsert_state_.bind(5, *last);
    else upsert_state_.bind_null(5);
    upsert_state_.bind(6, reviewed).run();
    card.updated_at = reviewed;
  }

  // Members are initialized in the order they are declared, so db_ has to stay above the
  // statements prepared from it.
  Database& db_;
  std::int64_t now_;
  Statement find_deck_ = index::prepare(db_, "SELECT id FROM decks WHERE uuid = ?1");
  Statement update_deck_ = index::prepare(
      db_, "UPDATE decks SET title=?1, deck_type=?2, rel_path=?3, updated_at=?4 WHERE id=?5 AND dirty=0");
  Statement insert_deck_ = index::prepare(
      db_,
      "INSERT INTO decks(title, source_path, source_kind, source_hash, deck_type, created_at, updated_at, uuid, "
      "rel_path) VALUES (?1, ?2, 'note', '', ?3, ?4, ?4, ?5, ?6)");
  Statement deck_cards_ = index::prepare(
      db_,
      "SELECT c.id, c.str_id, c.card_type, c.prompt, c.answer, c.choices, c.source_excerpt, c.ord, rs.updated_at "
      "FROM cards c LEFT JOIN review_state rs ON rs.card_id = c.id WHERE c.deck_id = ?1 ORDER BY c.id");
  Statement update_card_ = index::prepare(
      db_, "UPDATE cards SET card_type=?1, prompt=?2, answer=?3, choices=?4, source_excerpt=?5, ord=?6 WHERE id=?7");
  Statement insert_card_ = index::prepare(
      db_,
      "INSERT INTO cards(deck_id, card_type, prompt, answer, choices, source_excerpt, ord, str_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  // The time of -1 lies below the 0 assumed for a missing reviewedAt, so even a state without a
  // time replaces this one.
  Statement insert_state_ = index::prepare(
      db_,
      "INSERT INTO review_state(card_id, box, due_at, consecutive_correct, last_result, updated_at) "
      "VALUES (?1, 1, ?2, 0, NULL, -1) ON CONFLICT DO NOTHING");
  Statement read_state_ = index::prepare(db_, "SELECT updated_at FROM review_state WHERE card_id = ?1");
  // Its parameters are bound in apply_state: card id, box, due time, streak, last result and
  // review time.
  Statement upsert_state_ = index::prepare(db_, kUpsertReviewState);
};

}  // namespace

void import_deck_files(Database& db, const std::vector<fs::path>& roots, std::int64_t now,
                       const std::map<fs::path, layout::MergedReviews>& merges) {
  sql_guard([&] {
    Importer importer(db, now);
    for (const auto& root : roots) {
      const auto entries = layout::scan_deck_files(root);
      auto cached = merges.find(root);
      layout::MergedReviews read;
      if (cached == merges.end()) read = layout::merge_review_files(root);
      // Refers to the cached merge or to the one just read, without copying. Both file scans are
      // done before the transaction opens.
      const layout::MergedReviews& merged = cached != merges.end() ? cached->second : read;
      // One commit per root instead of one per statement; what was written before a failing
      // statement is committed all the same.
      db.exec("BEGIN");
      try {
        importer.import_root(root, entries, merged);
      } catch (...) {
        // SQLite may itself have rolled the transaction back on some errors, and a COMMIT would
        // then fail. A failing COMMIT is dropped so that the first exception is the one passed on;
        // the remaining roots are not imported.
        if (!sqlite3_get_autocommit(db.handle())) {
          try {
            db.exec("COMMIT");
          } catch (const common::SqliteError&) {
          }
        }
        throw;
      }
      db.exec("COMMIT");
    }
  });
}

core::Reply study_rebuild(core::Call& call) {
  return sql_guard([&]() -> core::Reply {
    std::lock_guard lock(study_lock());
    Database& db = open_study_db(call.app());
    const auto roots = sync::active_sync_roots(call.app());
    // With no roots there is nothing to exchange, so the run ends before a device id is asked for.
    if (roots.empty()) return core::Json(nullptr);
    const std::string device_id = study_device_id(db);

    // The ids are collected first because the export changes the very columns this query filters
    // on.
    std::vector<std::int64_t> pending;
    {
      Statement st = index::prepare(db, "SELECT id FROM decks WHERE rel_path IS NULL OR dirty = 1");
      while (st.step()) pending.push_back(st.column_int(0));
    }
    for (std::int64_t id : pending) {
      // Caught for each deck, so one that fails does not hold up the others.
      try {
        export_deck_file(db, id, roots);
      } catch (const std::exception&) {
        // Tried again by the next run.
      }
    }
    auto merges = push_review_states(db, roots, device_id);
    import_deck_files(db, roots, index::now_seconds(), merges);
    return core::Json(nullptr);
  });
}

}  // namespace vellumly::study
