/*
 * Turns the rows of one deck into its deck file. The deck's uuid and the card ids are settled and
 * stored first, so a failed export repeats with the same identities and a deck outside the roots
 * has them too. Then the target path is chosen, the document written, and the path recorded with
 * the dirty mark cleared.
 */
#include "study/export.hpp"

#include <sys/stat.h>

#include <set>

#include "study/constants.hpp"
#include "vault/study_layout/layout.hpp"
#include "vault/study_layout/readers.hpp"

namespace vellumly::study {

namespace fs = std::filesystem;
namespace layout = study_layout;

// The first pass gathers the stored ids, so an earlier card cannot be given one that a later card
// holds. For none, "c1", none the result is "c2", "c1", "c3". Order and length match the input,
// which export_deck_file relies on.
std::vector<std::string> assign_card_ids(const std::vector<std::optional<std::string>>& stored) {
  std::set<std::string, std::less<>> taken;
  for (const auto& id : stored) {
    if (id && !id->empty()) taken.insert(*id);
  }
  std::vector<std::string> ids;
  ids.reserve(stored.size());
  for (std::size_t p = 0; p < stored.size(); ++p) {
    if (stored[p] && !stored[p]->empty()) {
      ids.push_back(*stored[p]);
      continue;
    }
    for (std::size_t n = p + 1;; ++n) {
      std::string candidate = "c" + std::to_string(n);
      // The insert both tests the candidate and reserves it against the cards that follow.
      if (taken.insert(candidate).second) {
        ids.push_back(std::move(candidate));
        break;
      }
    }
  }
  return ids;
}

// Compares whole components, so "a..b" passes and "a/../b" does not. An empty path is refused
// because it would name the root itself.
std::optional<fs::path> inside_root(const fs::path& root, const std::string& relative) {
  const fs::path rel(relative);
  if (relative.empty() || rel.is_absolute()) return std::nullopt;
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  return root / rel;
}

namespace {

std::optional<std::string> text_or_null(const Statement& st, int column) {
  if (st.is_null(column)) return std::nullopt;
  return st.column_text(column);
}

// Uses lstat, so a symbolic link counts even when its target is missing.
bool anything_at(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

void export_deck_file(Database& db, std::int64_t deck_id, const std::vector<fs::path>& roots) {
  sql_guard([&] {
    std::string title, source_path, deck_type;
    {
      Statement st = index::prepare(db, "SELECT title, source_path, deck_type FROM decks WHERE id = ?1");
      st.bind(1, deck_id);
      if (!st.step()) throw UserError(std::string(kNoRows));
      title = st.column_text(0);
      source_path = st.column_text(1);
      deck_type = st.column_text(2);
    }
    std::string uuid;
    {
      Statement st = index::prepare(db, "SELECT uuid FROM decks WHERE id = ?1");
      st.bind(1, deck_id);
      if (st.step() && !st.is_null(0)) uuid = st.column_text(0);
    }
    // Stored before the file is written: a later export can then recognise the file by this uuid.
    if (uuid.empty()) {
      uuid = new_uuid_v4();
      index::prepare(db, "UPDATE decks SET uuid = ?1 WHERE id = ?2").bind(1, uuid).bind(2, deck_id).run();
    }

    struct Row {
      std::int64_t id;
      std::optional<std::string> str_id;
      layout::DeckCard card;
    };
    std::vector<Row> rows;
    {
      Statement st = index::prepare(db,
                                    "SELECT id, str_id, card_type, prompt, answer, choices, source_excerpt "
                                    "FROM cards WHERE deck_id = ?1 ORDER BY ord ASC");
      st.bind(1, deck_id);
      while (st.step()) {
        rows.push_back({st.column_int(0), text_or_null(st, 1),
                        layout::DeckCard{{}, st.column_text(2), st.column_text(3), st.column_text(4),
                                         st.column_text(6), text_or_null(st, 5)}});
      }
    }
    std::vector<std::optional<std::string>> stored;
    for (const auto& row : rows) stored.push_back(row.str_id);
    const auto ids = assign_card_ids(stored);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      rows[i].card.id = ids[i];
      // True for cards whose stored id was NULL or empty; kept ids cost no update.
      if (rows[i].str_id != ids[i]) {
        index::prepare(db, "UPDATE cards SET str_id = ?1 WHERE id = ?2").bind(1, ids[i]).bind(2, rows[i].id).run();
      }
    }

    const auto root = layout::root_for_path(roots, source_path);
    // Leaves rel_path and the dirty mark as they were, so a pending deck stays pending.
    if (!root) return;
    std::vector<layout::DeckCard> cards;
    cards.reserve(rows.size());
    for (auto& row : rows) cards.push_back(std::move(row.card));
    const layout::Doc document = layout::build_deck_json(uuid, title, deck_type, cards);

    std::optional<std::pair<fs::path, std::string>> target;
    {
      Statement st = index::prepare(db, "SELECT rel_path FROM decks WHERE id = ?1");
      st.bind(1, deck_id);
      // A recorded path is reused while something exists there, so a retitled deck keeps its file
      // name.
      if (st.step() && !st.is_null(0)) {
        std::string rel = st.column_text(0);
        if (auto path = inside_root(*root, rel); path && anything_at(*path)) target.emplace(*path, rel);
      }
    }
    if (!target) {
      // A file of this deck under another name (written by another device, or moved) is
      // rewritten in place rather than doubled.
      for (const auto& entry : layout::scan_deck_files(*root)) {
        if (layout::deck_id_of(entry.document, entry.relative) == uuid) {
          target.emplace(*root / entry.relative, entry.relative);
          break;
        }
      }
    }
    if (!target) {
      auto chosen = layout::choose_deck_file_path(*root, deck_type, title);
      target.emplace(chosen.absolute, chosen.relative);
    }
    // The file comes before the row: if writing throws, the dirty mark is not cleared.
    layout::write_state_json(target->first, document);
    index::prepare(db, "UPDATE decks SET rel_path = ?1, dirty = 0 WHERE id = ?2")
        .bind(1, target->second)
        .bind(2, deck_id)
        .run();
  });
}

}  // namespace vellumly::study
