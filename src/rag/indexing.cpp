#include "rag/indexing.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include "core/app.hpp"
#include "rag/state.hpp"
#include "rag/store.hpp"

namespace vellumly::rag {

void delete_path_vectors(Database& db, const std::string& path) {
  std::vector<std::int64_t> ids;
  {
    Statement st = db.prepare("SELECT id FROM chunks WHERE path = ?1");
    st.bind(1, std::string_view(path));
    try {
      while (st.step()) {
        if (st.column_type(0) == SQLITE_INTEGER) ids.push_back(st.column_int(0));
      }
    } catch (const common::SqliteError&) {
      // The ids read so far are deleted.
    }
  }
  if (ids.empty()) return;
  try {
    Statement del = db.prepare("DELETE FROM vec_chunks WHERE rowid = ?1");
    for (std::int64_t id : ids) {
      try {
        del.reset();
        del.bind(1, id).run();
      } catch (const common::SqliteError&) {
      }
    }
  } catch (const common::SqliteError&) {
    // No vector table: there is nothing to delete.
  }
}

namespace {

// Runs `body` between BEGIN and COMMIT. A failure inside rolls back (ignoring the rollback's own
// failure) and is answered; a failed COMMIT is answered as it is, and closing the connection
// abandons the transaction.
template <class F>
void in_transaction(Database& db, F&& body) {
  db.exec("BEGIN");
  try {
    body();
  } catch (...) {
    try_exec(db, "ROLLBACK");
    throw;
  }
  db.exec("COMMIT");
}

void bind_optional(Statement& st, int index, const std::optional<std::int64_t>& v) {
  if (v) {
    st.bind(index, *v);
  } else {
    st.bind_null(index);
  }
}

// Whether sqlite-vec stores `f` itself when given the vector's text.
bool text_keeps(float f) {
  return std::isfinite(f) && (std::bit_cast<std::uint32_t>(f) & 0x7fffffffu) != kTextRoundsAwayBits;
}

// Binds a chunk's vector for sqlite-vec: as a float32 blob when that stores the same bits as the
// text form, which spares printing and re-reading some 768 numbers per chunk. An empty vector,
// one with a value that is not finite and one holding the float the text form moves keep the
// text form, so sqlite-vec stores and refuses exactly what it always did.
void bind_vector(Statement& st, int index, const Vector& v, std::string& text) {
  if (!v.empty() && std::all_of(v.begin(), v.end(), text_keeps)) {
    st.bind_blob(index, v.data(), v.size() * sizeof(float));
    return;
  }
  text.clear();
  append_vector_json(text, v);
  st.bind(index, std::string_view(text));
}

}  // namespace

void upsert_note(Database& db, const std::string& path, const std::vector<RagItem>& items, const std::string& hash) {
  if (!items.empty()) {
    // The first vector of the first upsert after a clear fixes the table's dimension.
    db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS vec_chunks USING vec0(embedding float[" +
            std::to_string(items.front().embedding.size()) + "])");
  }
  in_transaction(db, [&] {
    delete_path_vectors(db, path);
    db.prepare("DELETE FROM chunks WHERE path = ?1").bind(1, std::string_view(path)).run();
    if (!items.empty()) {
      Statement chunk =
          db.prepare("INSERT INTO chunks(path, ord, text, start_offset, end_offset) VALUES (?1,?2,?3,?4,?5)");
      Statement vector;
      std::string text;
      for (const RagItem& item : items) {
        chunk.reset();
        chunk.bind(1, std::string_view(path)).bind(2, item.ord).bind(3, std::string_view(item.text));
        bind_optional(chunk, 4, item.start_offset);
        bind_optional(chunk, 5, item.end_offset);
        chunk.run();
        const std::int64_t id = db.last_insert_rowid();
        try {
          if (!vector.handle()) vector = db.prepare("INSERT INTO vec_chunks(rowid, embedding) VALUES (?1,?2)");
          vector.reset();
          vector.bind(1, id);
          bind_vector(vector, 2, item.embedding, text);
          vector.run();
        } catch (const common::SqliteError& e) {
          throw UserError("embedding dimension mismatch: " + std::string(e.what()));
        }
      }
    }
    db.prepare("INSERT OR REPLACE INTO doc_hashes(path,hash) VALUES (?1,?2)")
        .bind(1, std::string_view(path))
        .bind(2, std::string_view(hash))
        .run();
  });
}

core::Reply rag_list_hashes(core::Call& call) {
  return with_store(call, [&](Database& db) -> core::Reply {
    Statement st = db.prepare("SELECT path, hash FROM doc_hashes");
    core::Json out = core::Json::array();
    // A failure to start the query fails the command; one while reading ends the list there.
    bool row = st.step();
    while (row) {
      if (st.column_type(0) == SQLITE_TEXT && st.column_type(1) == SQLITE_TEXT) {
        out.push_back({{"path", st.column_text(0)}, {"hash", st.column_text(1)}});
      }
      try {
        row = st.step();
      } catch (const common::SqliteError&) {
        break;
      }
    }
    return out;
  });
}

core::Reply rag_delete_paths(core::Call& call) {
  const auto paths = call.arg<std::vector<std::string>>("paths");
  return with_store(call, [&](Database& db) -> core::Reply {
    in_transaction(db, [&] {
      for (const auto& path : paths) {
        delete_path_vectors(db, path);
        db.prepare("DELETE FROM chunks WHERE path = ?1").bind(1, std::string_view(path)).run();
        db.prepare("DELETE FROM doc_hashes WHERE path = ?1").bind(1, std::string_view(path)).run();
      }
    });
    return core::Json(nullptr);
  });
}

core::Reply rag_upsert(core::Call& call) {
  const auto path = call.arg<std::string>("path");
  const auto items = call.arg<std::vector<RagItem>>("items");
  const auto hash = call.arg<std::string>("hash");
  return with_store(call, [&](Database& db) -> core::Reply {
    upsert_note(db, path, items, hash);
    return core::Json(nullptr);
  });
}

core::Reply rag_try_begin_index(core::Call& call) {
  auto attempt = call.state<RagState>("state").try_begin();
  if (attempt.stale_line) std::fprintf(stderr, "%s\n", attempt.stale_line->c_str());
  return core::Json(attempt.taken);
}

core::Reply rag_end_index(core::Call& call) {
  call.state<RagState>("state").end();
  return core::Json(nullptr);
}

}  // namespace vellumly::rag
