#include "index/records.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <functional>

#include "core/app.hpp"

namespace vellumly::json {

namespace {

struct FieldSlot {
  std::string_view key;
  bool required;  // in the object form
  std::function<void(const Value&)> set;
};

// A record comes as an object (fields by key, unknown keys ignored) or as an array of its
// field values in order, of which the first `min_items` must be there; the rest keep their
// defaults.
void read_record(const Value& v, std::string_view name, std::vector<FieldSlot> slots, std::size_t min_items) {
  if (v.is_object()) {
    std::vector<bool> seen(slots.size(), false);
    for (const auto& m : v.as_object()) {
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (m.key != slots[i].key) continue;
        if (seen[i]) fail_at(m.key_end, "duplicate field `" + m.key + "`");
        seen[i] = true;
        slots[i].set(m.value);
      }
    }
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!seen[i] && slots[i].required) fail_at(v.end(), "missing field `" + std::string(slots[i].key) + "`");
    }
    return;
  }
  if (v.is_array()) {
    const auto& items = v.as_array();
    if (items.size() < min_items) {
      fail_at(v.end(), "invalid length " + std::to_string(items.size()) + ", expected struct " + std::string(name) +
                           " with " + std::to_string(slots.size()) + " elements");
    }
    if (items.size() > slots.size()) {
      fail_at(v.end(), "invalid length " + std::to_string(items.size()) + ", expected fewer elements in array");
    }
    for (std::size_t i = 0; i < items.size(); ++i) slots[i].set(items[i]);
    return;
  }
  invalid_type(v, "struct " + std::string(name));
}

template <class M>
std::function<void(const Value&)> into(M& member) {
  return [&member](const Value& value) { member = Decode<M>::decode(value); };
}

}  // namespace

index::NoteRecord Decode<index::NoteRecord>::decode(const Value& v) {
  index::NoteRecord r;
  read_record(v, "NoteRecord",
              {{"path", true, into(r.path)},
               {"title", true, into(r.title)},
               {"mtime", true, into(r.mtime)},
               {"wordCount", false, into(r.word_count)}},
              3);
  return r;
}

index::LinkRow Decode<index::LinkRow>::decode(const Value& v) {
  index::LinkRow r;
  read_record(v, "LinkRow", {{"target", true, into(r.target)}, {"resolvedPath", false, into(r.resolved_path)}}, 2);
  return r;
}

index::FrontmatterRow Decode<index::FrontmatterRow>::decode(const Value& v) {
  index::FrontmatterRow r;
  read_record(v, "FrontmatterRow",
              {{"key", true, into(r.key)}, {"value", true, into(r.value)}, {"position", false, into(r.position)}}, 2);
  return r;
}

index::UpsertPayload Decode<index::UpsertPayload>::decode(const Value& v) {
  index::UpsertPayload r;
  read_record(v, "UpsertPayload",
              {{"note", true, into(r.note)},
               {"tags", true, into(r.tags)},
               {"links", true, into(r.links)},
               {"frontmatter", true, into(r.frontmatter)}},
              4);
  return r;
}

}  // namespace vellumly::json

namespace vellumly::index {

namespace {

constexpr std::string_view kUpsertNote =
    "INSERT INTO notes(path, title, mtime, word_count) VALUES (?1, ?2, ?3, ?4)\n"
    "ON CONFLICT(path) DO UPDATE SET title = excluded.title, mtime = excluded.mtime, word_count = excluded.word_count";

// Tables that hold rows of a note, with the column that names it; fixed text only.
struct NoteColumn {
  std::string_view table;
  std::string_view column;
};
constexpr std::array<NoteColumn, 5> kRemoveOrder = {{
    {"notes", "path"},
    {"tags", "path"},
    {"links", "source_path"},
    {"frontmatter", "path"},
    {"note_tasks", "path"},
}};
constexpr std::array<NoteColumn, 5> kRemovePrefixOrder = {{
    {"notes", "path"},
    {"tags", "path"},
    {"frontmatter", "path"},
    {"links", "source_path"},
    {"note_tasks", "path"},
}};

void bind_opt(Statement& st, int index, const std::optional<std::string>& value) {
  if (value) st.bind(index, *value);
  else st.bind_null(index);
}

}  // namespace

NoteWriter::NoteWriter(Database& db)
    : db_(db),
      note_(prepare(db, kUpsertNote)),
      del_tags_(prepare(db, "DELETE FROM tags WHERE path = ?1")),
      del_links_(prepare(db, "DELETE FROM links WHERE source_path = ?1")),
      del_frontmatter_(prepare(db, "DELETE FROM frontmatter WHERE path = ?1")),
      tag_(prepare(db, "INSERT INTO tags(path, tag) VALUES (?1, ?2)")),
      link_(prepare(db, "INSERT INTO links(source_path, target, resolved_path) VALUES (?1, ?2, ?3)")),
      frontmatter_(prepare(db, "INSERT INTO frontmatter(path, key, value, position) VALUES (?1, ?2, ?3, ?4)")) {}

void NoteWriter::upsert(const UpsertPayload& payload) {
  // Rolls back on the way out unless committed, so a failure leaves the note as it was.
  common::Transaction tx(db_, "BEGIN");
  write_rows(payload);
  tx.commit();
}

void NoteWriter::upsert_all(const std::vector<UpsertPayload>& payloads, std::size_t notes_per_commit,
                            int commit_interval_ms) {
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::milliseconds(commit_interval_ms);
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t next = 0;
  while (next < payloads.size()) {
    const std::size_t first = next;
    std::size_t writing = kNone;
    try {
      common::Transaction tx(db_, "BEGIN");
      const auto opened = Clock::now();
      while (next < payloads.size() && next - first < notes_per_commit &&
             (next == first || Clock::now() - opened < interval)) {
        writing = next;
        write_rows(payloads[next]);
        ++next;
      }
      writing = kNone;
      tx.commit();
    } catch (...) {
      // Rare, so no savepoint per note (its journal would cost more than the rows): the whole
      // commit is undone and the notes before the failing one are stored again one by one, so
      // they stay stored as if each had had its own transaction.
      const auto failure = std::current_exception();
      for (std::size_t i = first; i < next; ++i) upsert(payloads[i]);
      // A refused commit whose notes then went in one by one is no failure of any note.
      if (writing != kNone || next == first) std::rethrow_exception(failure);
    }
  }
}

void NoteWriter::write_rows(const UpsertPayload& payload) {
  const std::string& path = payload.note.path;
  note_.reset();
  note_.bind(1, path).bind(2, payload.note.title).bind(3, payload.note.mtime).bind(4, payload.note.word_count);
  note_.run();
  for (Statement* del : {&del_tags_, &del_links_, &del_frontmatter_}) {
    del->reset();
    del->bind(1, path);
    del->run();
  }
  for (const auto& tag : payload.tags) {
    tag_.reset();
    tag_.bind(1, path).bind(2, tag);
    tag_.run();
  }
  for (const auto& link : payload.links) {
    link_.reset();
    link_.bind(1, path).bind(2, link.target);
    bind_opt(link_, 3, link.resolved_path);
    link_.run();
  }
  for (const auto& fm : payload.frontmatter) {
    frontmatter_.reset();
    frontmatter_.bind(1, path).bind(2, fm.key).bind(3, fm.value).bind(4, fm.position);
    frontmatter_.run();
  }
}

void upsert_note(Database& db, const UpsertPayload& payload) { NoteWriter(db).upsert(payload); }

std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "\\%";
    else if (c == '_') out += "\\_";
    else out += c;
  }
  return out;
}

void remove_prefix(Database& db, std::string_view prefix) {
  // Byte ranges instead of LIKE: LIKE ignores ASCII case, which on a case-sensitive file system
  // would take the rows of a neighbouring folder ("Notes" vs "notes"). Everything that starts
  // with prefix + "/" sorts between it and prefix + "0" ('/' + 1), likewise "\" and "]".
  const std::string p(prefix);
  for (const auto& [table, column] : kRemovePrefixOrder) {
    const std::string c(column);
    std::string sql = "DELETE FROM " + std::string(table) + " WHERE " + c + " = ?1 OR (" + c + " >= ?2 AND " + c +
                      " < ?3) OR (" + c + " >= ?4 AND " + c + " < ?5)";
    Statement st = prepare(db, sql);
    st.bind(1, p).bind(2, p + "/").bind(3, p + "0").bind(4, p + "\\").bind(5, p + "]");
    st.run();
  }
}

core::Reply index_upsert(core::Call& call) {
  auto payload = call.arg<UpsertPayload>("payload");
  return with_index(call, [&](Database& db) -> core::Reply {
    upsert_note(db, payload);
    return core::Json(nullptr);
  });
}

core::Reply index_upsert_batch(core::Call& call) {
  auto payloads = call.arg<std::vector<UpsertPayload>>("payloads");
  return with_index(call, [&](Database& db) -> core::Reply {
    if (payloads.empty()) return core::Json(nullptr);
    execute(db, "PRAGMA cache_size=-" + std::to_string(kUpsertBatchCacheKiB));
    struct CacheBack {
      Database& db;
      ~CacheBack() {
        try {
          db.exec("PRAGMA cache_size=-" + std::to_string(kDefaultCacheKiB));
        } catch (...) {
        }
      }
    } cache_back{db};
    NoteWriter(db).upsert_all(payloads);
    release_kept_index_memory();
    return core::Json(nullptr);
  });
}

core::Reply index_remove(core::Call& call) {
  auto path = call.arg<std::string>("path");
  return with_index(call, [&](Database& db) -> core::Reply {
    for (const auto& [table, column] : kRemoveOrder) {
      Statement st = prepare(db, "DELETE FROM " + std::string(table) + " WHERE " + std::string(column) + " = ?1");
      st.bind(1, path);
      st.run();
    }
    return core::Json(nullptr);
  });
}

core::Reply index_remove_prefix(core::Call& call) {
  auto prefix = call.arg<std::string>("prefix");
  return with_index(call, [&](Database& db) -> core::Reply {
    remove_prefix(db, prefix);
    return core::Json(nullptr);
  });
}

}  // namespace vellumly::index
