// Chunk indexing: the front end stores each note's chunks with their vectors, one transaction per
// note, and takes the indexing-run lock around a run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "core/command.hpp"
#include "rag/vector_text.hpp"

namespace vellumly::rag {

// One chunk of a note as the front end sends it.
struct RagItem {
  std::int64_t ord = 0;
  std::string text;
  Vector embedding;
  std::optional<std::int64_t> start_offset;
  std::optional<std::int64_t> end_offset;
};

// Deletes the vector rows of every chunk of `path`; a vector delete that fails (no vector
// table) is ignored. Throws SqliteError when the chunk ids cannot be queried.
void delete_path_vectors(common::Database& db, const std::string& path);

// Replaces all chunks of one note and records its hash, in one transaction: on any failure the
// note keeps exactly what it had. Throws UserError.
void upsert_note(common::Database& db, const std::string& path, const std::vector<RagItem>& items, const std::string& hash);

core::Reply rag_list_hashes(core::Call& call);
core::Reply rag_delete_paths(core::Call& call);
core::Reply rag_upsert(core::Call& call);
core::Reply rag_try_begin_index(core::Call& call);
core::Reply rag_end_index(core::Call& call);

}  // namespace vellumly::rag

namespace vellumly::json {
template <>
struct Record<rag::RagItem> {
  static constexpr std::string_view name = "RagItem";
  static constexpr auto fields = std::make_tuple(
      field("ord", &rag::RagItem::ord), field("text", &rag::RagItem::text), field("embedding", &rag::RagItem::embedding),
      field("startOffset", &rag::RagItem::start_offset), field("endOffset", &rag::RagItem::end_offset));
};
}  // namespace vellumly::json
