/*
 * Answers a KNN search as a JSON list: the vector goes to sqlite-vec as text, and each row that
 * comes back has its column types checked before it is added. A missing vector table and a failure
 * while reading both lead to an empty or shorter list, while a failure to prepare the statement or
 * bind its values is not caught here.
 */
#include "rag/query.hpp"

#include "rag/store.hpp"
#include "rag/vector_text.hpp"

namespace vellumly::rag {

const char* const kQuerySql =
    "SELECT c.path, c.ord, c.text, v.distance, c.start_offset, c.end_offset\n"
    "             FROM vec_chunks v JOIN chunks c ON c.id = v.rowid\n"
    "             WHERE v.embedding MATCH ?1 AND v.k = ?2 ORDER BY v.distance";

// sqlite_master lists virtual tables with type 'table' as well, so the test finds vec_chunks.
// Callers use it to avoid preparing a join on a table that the first upsert has yet to create.
bool vec_chunks_exists(Database& db) {
  try {
    return db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='vec_chunks'").step();
  } catch (const common::SqliteError&) {
    return false;
  }
}

namespace {

bool null_or_integer(const Statement& st, int column) {
  const int type = st.column_type(column);
  return type == SQLITE_NULL || type == SQLITE_INTEGER;
}

core::Json optional_integer(const Statement& st, int column) {
  return st.is_null(column) ? core::Json(nullptr) : core::Json(st.column_int(column));
}

}  // namespace

core::Reply rag_query(core::Call& call) {
  const auto embedding = call.arg<Vector>("embedding");
  const auto k = call.arg<std::int64_t>("k");
  return with_store(call, [&](Database& db) -> core::Reply {
    core::Json hits = core::Json::array();
    if (!vec_chunks_exists(db)) return hits;
    Statement st = db.prepare(kQuerySql);
    st.bind(1, std::string_view(vector_to_json(embedding))).bind(2, k);
    // sqlite-vec refuses a vector of another length, an empty one or a k out of range while the
    // first row is fetched: that, like any failure while reading, ends the list without an error.
    for (;;) {
      try {
        if (!st.step()) break;
      } catch (const common::SqliteError&) {
        break;
      }
      // A row with an unexpected type in some column is skipped and the loop goes on to the next
      // one; the two offsets may be NULL.
      const int distance_type = st.column_type(3);
      if (st.column_type(0) != SQLITE_TEXT || st.column_type(1) != SQLITE_INTEGER || st.column_type(2) != SQLITE_TEXT ||
          (distance_type != SQLITE_FLOAT && distance_type != SQLITE_INTEGER) || !null_or_integer(st, 4) ||
          !null_or_integer(st, 5)) {
        continue;
      }
      const double distance =
          distance_type == SQLITE_FLOAT ? st.column_double(3) : static_cast<double>(st.column_int(3));
      hits.push_back({{"path", st.column_text(0)},
                      {"ord", st.column_int(1)},
                      {"text", st.column_text(2)},
                      {"distance", distance},
                      {"startOffset", optional_integer(st, 4)},
                      {"endOffset", optional_integer(st, 5)}});
    }
    return hits;
  });
}

}  // namespace vellumly::rag
