// Note vectors (the unit-length mean of a note's chunk vectors) and the similarity commands.
// Every sum is one 32-bit accumulator, element by element in index order, each product rounded
// to 32 bits before it is added: answers show every bit, so the order of the arithmetic is fixed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "core/command.hpp"
#include "rag/vector_text.hpp"

namespace vellumly::rag {

struct NoteVector {
  std::string path;
  Vector vector;
};

struct ChunkVector {
  std::string text;
  Vector vector;
};

// The sum of a[i] × b[i] over the common leading part of a and b; 0 when there is none.
float dot_prefix(std::span<const float> a, std::span<const float> b);

// Sums chunk vectors into one note vector: the first chunk fixes the length, elements beyond it
// are ignored, and every chunk counts in the mean.
class NoteMean {
 public:
  void add(std::span<const float> chunk);
  // The mean scaled to unit length; unscaled when its length is 0 or not a number.
  Vector finish() const;

 private:
  Vector sum_;
  std::uint64_t count_ = 0;
};

// A pair of notes by their positions in the (path-sorted) list.
struct ScoredPair {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  float score = 0;
};

// Every pair i < j whose score reaches `floor`, highest score first, ties in generation order.
// `vectors` must be in path order. Several pairs are scored side by side, each sum in the same
// order as `dot_prefix`, so the scores are those of a plain loop to the bit.
std::vector<ScoredPair> all_pairs(const std::vector<Vector>& vectors, float floor);

// The pairs of a plain sequential loop over `dot_prefix`, for comparison.
std::vector<ScoredPair> all_pairs_sequential(const std::vector<Vector>& vectors, float floor);

// Throw SqliteError (or UserError for a column of the wrong type).
std::vector<NoteVector> load_note_vectors(common::Database& db);
std::vector<ChunkVector> load_note_chunks(common::Database& db, const std::string& path);

core::Reply note_vectors_rebuild(core::Call& call);
core::Reply vectors_similar(core::Call& call);
core::Reply vectors_all_pairs(core::Call& call);
core::Reply vectors_top_chunk_pair(core::Call& call);

}  // namespace vellumly::rag
