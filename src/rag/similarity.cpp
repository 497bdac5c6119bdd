/*
 * Builds one unit-length vector per note out of its chunk vectors and scores notes against each
 * other by dot product. note_vectors_rebuild reads the chunk blobs, averages them with NoteMean
 * and stores the results as text in note_vectors; vectors_similar and vectors_all_pairs score what
 * that table holds, so they reflect new chunks only after another rebuild. vectors_top_chunk_pair
 * bypasses the table and compares the chunks of two notes directly, dividing by their lengths
 * since chunk vectors need not be unit length.
 */
#include "rag/similarity.hpp"

#include <algorithm>
#include <cmath>

#include "rag/query.hpp"
#include "rag/store.hpp"

namespace vellumly::rag {

// For (1, 2, 3) and (4, 5) m is 2 and the result is 1×4 + 2×5 = 14; the 3 plays no part.
float dot_prefix(std::span<const float> a, std::span<const float> b) {
  const std::size_t m = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < m; ++i) sum += a[i] * b[i];
  return sum;
}

void NoteMean::add(std::span<const float> chunk) {
  // The count is tested too, so an empty first chunk fixes the length at 0 and later chunks add
  // nothing but their count.
  if (count_ == 0 && sum_.empty()) sum_.assign(chunk.size(), 0.0f);
  const std::size_t m = std::min(sum_.size(), chunk.size());
  for (std::size_t i = 0; i < m; ++i) sum_[i] = sum_[i] + chunk[i];
  ++count_;
}

// Sums of (6, 8) over 2 chunks give the mean (3, 4); its squares add up to 25, and dividing by 5
// leaves (0.6, 0.8). With no chunk added the vector is empty, so the division by a zero count
// never runs.
Vector NoteMean::finish() const {
  Vector mean(sum_.size());
  const float count = static_cast<float>(count_);
  for (std::size_t i = 0; i < mean.size(); ++i) mean[i] = sum_[i] / count;
  float s = 0.0f;
  for (float x : mean) s += x * x;
  // A NaN sum fails this test just as a zero does, so neither is used as a divisor.
  if (s > 0.0f) {
    const float n = std::sqrt(s);
    for (float& x : mean) x = x / n;
  }
  return mean;
}

namespace {

// Lanes scored side by side: one 32-bit sum per note of a block, never one sum split in parts.
constexpr std::size_t kLanes = 16;
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));

// The vectors of kLanes consecutive notes, element-major, so one step adds element i of all of
// them; usable only when all of them have the same length (missing notes are zero vectors).
struct Block {
  std::size_t length = 0;
  bool uniform = false;
  std::vector<Lanes> elements;
};

// Rounds the block count up: 17 vectors give 2 blocks, the second holding one vector and 15 lanes
// of zeros. Rounding up this way also leaves at least one vector in each block, so vectors[first]
// exists.
std::vector<Block> make_blocks(const std::vector<Vector>& vectors) {
  std::vector<Block> blocks((vectors.size() + kLanes - 1) / kLanes);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    Block& block = blocks[b];
    const std::size_t first = b * kLanes;
    const std::size_t last = std::min(first + kLanes, vectors.size());
    block.length = vectors[first].size();
    block.uniform = std::all_of(vectors.begin() + first, vectors.begin() + last,
                                [&](const Vector& v) { return v.size() == block.length; });
    // A mixed block gets no elements; all_pairs scores its notes one at a time.
    if (!block.uniform) continue;
    block.elements.assign(block.length, Lanes{});
    for (std::size_t j = first; j < last; ++j) {
      for (std::size_t i = 0; i < block.length; ++i) block.elements[i][j - first] = vectors[j][i];
    }
  }
  return blocks;
}

void keep(std::vector<ScoredPair>& out, std::size_t i, std::size_t j, float score, float floor) {
  // A NaN score fails the comparison and is dropped, which keeps the later sort's ordering valid.
  if (score >= floor) out.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), score});
}

void sort_by_score(std::vector<ScoredPair>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const ScoredPair& x, const ScoredPair& y) { return x.score > y.score; });
}

}  // namespace

std::vector<ScoredPair> all_pairs(const std::vector<Vector>& vectors, float floor) {
  std::vector<ScoredPair> out;
  const std::size_t n = vectors.size();
  const std::vector<Block> blocks = make_blocks(vectors);
  // Written as i + 1 < n because n - 1 would wrap around for an empty list.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const Vector& a = vectors[i];
    // Starts at the block that holds note i + 1: for i = 4 that is block 0 from lane 5, for i = 15
    // it is block 1 from lane 0.
    for (std::size_t b = (i + 1) / kLanes; b < blocks.size(); ++b) {
      const Block& block = blocks[b];
      const std::size_t first = b * kLanes;
      const std::size_t from = std::max(first, i + 1);
      const std::size_t to = std::min(first + kLanes, n);
      if (!block.uniform || block.length != a.size()) {
        for (std::size_t j = from; j < to; ++j) keep(out, i, j, dot_prefix(a, vectors[j]), floor);
        continue;
      }
      Lanes sum{};
      // All 16 lanes are summed, including those of notes up to i and of padding. The loop below
      // reads only the lanes of notes after i, so each pair comes out once and in the order of the
      // sequential loop.
      for (std::size_t e = 0; e < block.length; ++e) sum += a[e] * block.elements[e];
      for (std::size_t j = from; j < to; ++j) keep(out, i, j, sum[j - first], floor);
    }
  }
  sort_by_score(out);
  return out;
}

std::vector<ScoredPair> all_pairs_sequential(const std::vector<Vector>& vectors, float floor) {
  std::vector<ScoredPair> out;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    for (std::size_t j = i + 1; j < vectors.size(); ++j) keep(out, i, j, dot_prefix(vectors[i], vectors[j]), floor);
  }
  sort_by_score(out);
  return out;
}

namespace {

void expect_type(const Statement& st, int column, int type) {
  if (st.column_type(column) != type) throw UserError(common::wrong_column_type_text(st, column));
}

Vector column_vector(const Statement& st, int column) {
  // The type is checked first because SQLite would otherwise convert another type to a blob. With
  // a BLOB no conversion takes place, so the pointer and the byte count may be fetched in either
  // order.
  expect_type(st, column, SQLITE_BLOB);
  return blob_to_vector(sqlite3_column_blob(st.handle(), column),
                        static_cast<std::size_t>(sqlite3_column_bytes(st.handle(), column)));
}

}  // namespace

std::vector<NoteVector> load_note_vectors(Database& db) {
  Statement st = db.prepare("SELECT path, embedding FROM note_vectors");
  std::vector<NoteVector> out;
  while (st.step()) {
    expect_type(st, 0, SQLITE_TEXT);
    expect_type(st, 1, SQLITE_TEXT);
    out.push_back({st.column_text(0), parse_vector_text(st.column_text(1))});
  }
  return out;
}

std::vector<ChunkVector> load_note_chunks(Database& db, const std::string& path) {
  // Without the vector table the join could not be prepared; the note then counts as having no
  // chunks.
  if (!vec_chunks_exists(db)) return {};
  Statement st = db.prepare(
      "SELECT c.text, v.embedding FROM chunks c JOIN vec_chunks v ON v.rowid = c.id\n"
      "             WHERE c.path = ?1 ORDER BY c.ord");
  st.bind(1, std::string_view(path));
  std::vector<ChunkVector> out;
  while (st.step()) {
    expect_type(st, 0, SQLITE_TEXT);
    out.push_back({st.column_text(0), column_vector(st, 1)});
  }
  return out;
}

core::Reply note_vectors_rebuild(core::Call& call) {
  return with_store(call, [&](Database& db) -> core::Reply {
    // Rows come ordered by path, so a note's chunks are consecutive.
    std::vector<std::pair<std::string, NoteMean>> notes;
    if (vec_chunks_exists(db)) {
      Statement st = db.prepare(
          "SELECT c.path, v.embedding FROM chunks c JOIN vec_chunks v ON v.rowid = c.id ORDER BY c.path, c.ord");
      while (st.step()) {
        expect_type(st, 0, SQLITE_TEXT);
        std::string path = st.column_text(0);
        const Vector v = column_vector(st, 1);
        // A change of path starts a new note. Without the ORDER BY one note could be split in two,
        // and the primary key on note_vectors.path would refuse the second row.
        if (notes.empty() || notes.back().first != path) notes.emplace_back(std::move(path), NoteMean{});
        notes.back().second.add(v);
      }
    }
    // The means are gathered before BEGIN, so the transaction covers just the replacement: a
    // SQLite failure on any row brings the previous note_vectors back.
    db.exec("BEGIN");
    std::int64_t written = 0;
    try {
      db.exec("DELETE FROM note_vectors");
      Statement insert = db.prepare("INSERT INTO note_vectors(path, dim, embedding) VALUES (?1, ?2, ?3)");
      std::string text;
      for (const auto& [path, mean] : notes) {
        const Vector v = mean.finish();
        text.clear();
        append_vector_json(text, v);
        insert.reset();
        insert.bind(1, std::string_view(path)).bind(2, static_cast<std::int64_t>(v.size())).bind(3, std::string_view(text));
        insert.run();
        ++written;
      }
    } catch (const common::SqliteError&) {
      try_exec(db, "ROLLBACK");
      throw;
    }
    db.exec("COMMIT");
    return core::Json(written);
  });
}

core::Reply vectors_similar(core::Call& call) {
  const auto path = call.arg<std::string>("path");
  const auto floor = call.arg<float>("floor");
  const auto limit = call.arg<std::uint64_t>("limit");
  return with_store(call, [&](Database& db) -> core::Reply {
    const std::vector<NoteVector> notes = load_note_vectors(db);
    auto target = std::find_if(notes.begin(), notes.end(), [&](const NoteVector& n) { return n.path == path; });
    core::Json out = core::Json::array();
    if (target == notes.end()) return out;
    std::vector<std::pair<const NoteVector*, float>> kept;
    for (const NoteVector& note : notes) {
      if (note.path == path) continue;
      const float score = dot_prefix(target->vector, note.vector);
      if (score >= floor) kept.emplace_back(&note, score);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
    // Cut after sorting, so the limit keeps the best scores; notes with equal scores stay in the
    // order the table gave them.
    if (kept.size() > limit) kept.resize(limit);
    for (const auto& [note, score] : kept) out.push_back({{"path", note->path}, {"score", float_json(score)}});
    return out;
  });
}

core::Reply vectors_all_pairs(core::Call& call) {
  const auto floor = call.arg<float>("floor");
  return with_store(call, [&](Database& db) -> core::Reply {
    std::vector<NoteVector> notes = load_note_vectors(db);
    // Path order is what all_pairs expects, and it makes pathA sort before pathB in each answer.
    std::stable_sort(notes.begin(), notes.end(), [](const NoteVector& x, const NoteVector& y) { return x.path < y.path; });
    std::vector<Vector> vectors;
    vectors.reserve(notes.size());
    // Only the vectors are moved out; the paths stay behind, and the positions in each pair index
    // into notes below.
    for (auto& note : notes) vectors.push_back(std::move(note.vector));
    core::Json out = core::Json::array();
    for (const ScoredPair& p : all_pairs(vectors, floor)) {
      out.push_back({{"pathA", notes[p.a].path}, {"pathB", notes[p.b].path}, {"score", float_json(p.score)}});
    }
    return out;
  });
}

core::Reply vectors_top_chunk_pair(core::Call& call) {
  const auto path_a = call.arg<std::string>("pathA");
  const auto path_b = call.arg<std::string>("pathB");
  return with_store(call, [&](Database& db) -> core::Reply {
    const std::vector<ChunkVector> a = load_note_chunks(db, path_a);
    const std::vector<ChunkVector> b = load_note_chunks(db, path_b);
    if (a.empty() || b.empty()) return core::Json(nullptr);
    const ChunkVector* best_a = nullptr;
    const ChunkVector* best_b = nullptr;
    float best = 0.0f;
    for (const ChunkVector& x : a) {
      const float na = dot_prefix(x.vector, x.vector);
      for (const ChunkVector& y : b) {
        const float nb = dot_prefix(y.vector, y.vector);
        // A chunk whose squares add up to 0 scores 0, which avoids dividing by zero.
        const float score =
            (na == 0.0f || nb == 0.0f) ? 0.0f : dot_prefix(x.vector, y.vector) / (std::sqrt(na) * std::sqrt(nb));
        // The first pair is taken whatever its score, so best_a and best_b are set even when all
        // scores are negative; a tie keeps the earlier pair.
        if (!best_a || score > best) {
          best_a = &x;
          best_b = &y;
          best = score;
        }
      }
    }
    return core::Json{{"textA", best_a->text}, {"textB", best_b->text}, {"score", float_json(best)}};
  });
}

}  // namespace vellumly::rag
