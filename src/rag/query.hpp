// The nearest-chunk query: a KNN search over the vector table, each hit joined to its chunk.
#pragma once

#include "common/sqlite.hpp"
#include "core/command.hpp"

namespace vellumly::rag {

// The search statement, exactly as it is prepared.
extern const char* const kQuerySql;

// Whether the vector table exists; any failure of the test counts as no.
bool vec_chunks_exists(common::Database& db);

core::Reply rag_query(core::Call& call);

}  // namespace vellumly::rag
