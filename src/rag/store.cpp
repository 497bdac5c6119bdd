/*
 * Opens vectors.db and manages it as an index: creating and migrating the schema, clearing it,
 * counting it, and tying it to one model and vector size. Opening runs the schema and the
 * migrations each time, so those statements have to bear repetition. The vec_chunks table is not
 * part of the schema; upsert_note creates it once the vector length is known, which is why
 * clearing drops the table rather than emptying it.
 */
#include "rag/store.hpp"

#include "common/os_error.hpp"
#include "core/app.hpp"
#include "platform/private_files.hpp"
#include "rag/settings.hpp"
#include "rag/vec0.hpp"

namespace vellumly::rag {

namespace fs = std::filesystem;

const std::string_view kSchema = R"sql(CREATE TABLE IF NOT EXISTS chunks(
id INTEGER PRIMARY KEY AUTOINCREMENT,
path TEXT NOT NULL,
ord INTEGER NOT NULL,
text TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chunks_path ON chunks(path);
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE IF NOT EXISTS doc_hashes(path TEXT PRIMARY KEY, hash TEXT);
)sql";

// Run on each open through try_exec: SQLite has no IF NOT EXISTS for ADD COLUMN, so once the
// columns are there the two ALTER statements fail on a duplicate name and the failure is ignored.
const std::string_view kMigrations[3] = {
    "ALTER TABLE chunks ADD COLUMN start_offset INTEGER",
    "ALTER TABLE chunks ADD COLUMN end_offset INTEGER",
    "CREATE TABLE IF NOT EXISTS note_vectors(path TEXT PRIMARY KEY, dim INTEGER NOT NULL, embedding TEXT NOT NULL)",
};

void try_exec(Database& db, std::string_view sql) {
  try {
    db.exec(sql);
  } catch (const common::SqliteError&) {
  }
}

// The folder is made first because SQLite creates the file but not its directory. A SqliteError
// from any later step, except a migration, leaves as a UserError with the same text.
Database open_vectors_db_at(const fs::path& folder, std::chrono::milliseconds busy_timeout) {
  load_vec0_once();
  if (auto ec = platform::make_private_dir(folder)) throw UserError(common::os_error_text(ec.value()));
  try {
    Database db = Database::open(folder / kVectorsDbName);
    sqlite3_extended_result_codes(db.handle(), 1);
    db.busy_timeout(static_cast<int>(busy_timeout.count()));
    // Every command starts with an empty page cache, and sqlite-vec keeps vectors in blobs of
    // megabytes whose overflow pages an insert walks: reading the file in place makes a fresh
    // connection as quick as a kept one. Reads only; the journal and its syncing are SQLite's
    // defaults.
    db.exec("PRAGMA mmap_size=" + std::to_string(kMapBytes));
    db.exec(kSchema);
    for (auto sql : kMigrations) try_exec(db, sql);
    return db;
  } catch (const common::SqliteError& e) {
    throw UserError(e.what());
  }
}

Database open_vectors_db(core::App& app) {
  const auto& folder = app.data_dir();
  if (!folder) throw UserError("The application data folder cannot be found: no home folder is set.");
  return open_vectors_db_at(*folder, app.settings().get<StoreSettings>().busy_timeout);
}

// Leaves meta alone, so the index keeps its model and size identity. With the vector table
// dropped, the next upsert that has chunks sets the dimension anew.
void clear_vector_index(Database& db) {
  try_exec(db, "DROP TABLE IF EXISTS vec_chunks");
  db.exec("DELETE FROM chunks");
  db.exec("DELETE FROM doc_hashes");
  try_exec(db, "DELETE FROM note_vectors");
}

namespace {

std::int64_t count_or_zero(Database& db, std::string_view sql) {
  try {
    Statement st = db.prepare(sql);
    return st.step() ? st.column_int(0) : 0;
  } catch (const common::SqliteError&) {
    return 0;
  }
}

// A meta value as text; none for a missing row, a value of another type or any failure.
std::optional<std::string> meta_text(Database& db, std::string_view sql) {
  try {
    Statement st = db.prepare(sql);
    if (!st.step() || st.column_type(0) != SQLITE_TEXT) return std::nullopt;
    return st.column_text(0);
  } catch (const common::SqliteError&) {
    return std::nullopt;
  }
}

}  // namespace

VectorCounts count_vector_index(core::App& app) {
  Database db = open_vectors_db(app);
  return {count_or_zero(db, "SELECT COUNT(*) FROM chunks"), count_or_zero(db, "SELECT COUNT(DISTINCT path) FROM chunks")};
}

// Does nothing when the stored model and size both match. A missing value counts as a mismatch, so
// a new database gets its identity here. The size is compared as text, the form in which meta
// holds it.
void ensure_identity(Database& db, const std::string& model_id, std::int64_t dim) {
  // Refused before anything is dropped, so a bad size costs no data.
  if (dim < 1) throw UserError("refusing to set index identity with dim " + std::to_string(dim));
  const std::string dim_text = std::to_string(dim);
  const auto stored_model = meta_text(db, "SELECT value FROM meta WHERE key='model_id'");
  const auto stored_dim = meta_text(db, "SELECT value FROM meta WHERE key='dim'");
  if (stored_model == model_id && stored_dim == dim_text) return;
  // Vectors of two models or sizes never share an index.
  for (auto sql : {"DROP TABLE IF EXISTS vec_chunks", "DELETE FROM chunks", "DELETE FROM doc_hashes", "DELETE FROM note_vectors"}) {
    try_exec(db, sql);
  }
  // Written after the clearing: if the call stops in between, the old identity is still there and
  // the next call clears again.
  db.prepare("INSERT OR REPLACE INTO meta(key,value) VALUES('model_id',?1)").bind(1, model_id).run();
  db.prepare("INSERT OR REPLACE INTO meta(key,value) VALUES('dim',?1)").bind(1, std::string_view(dim_text)).run();
}

core::Reply rag_ensure_identity(core::Call& call) {
  const auto model_id = call.arg<std::string>("modelId");
  const auto dim = call.arg<std::int64_t>("dim");
  return with_store(call, [&](Database& db) -> core::Reply {
    ensure_identity(db, model_id, dim);
    return core::Json(nullptr);
  });
}

core::Reply rag_clear(core::Call& call) {
  return with_store(call, [&](Database& db) -> core::Reply {
    clear_vector_index(db);
    return core::Json(nullptr);
  });
}

core::Reply rag_status(core::Call& call) {
  return common::with_sqlite_text([&]() -> core::Reply {
    const VectorCounts counts = count_vector_index(call.app());
    return core::Json{{"chunks", counts.chunks}, {"docs", counts.docs}};
  });
}

}  // namespace vellumly::rag
