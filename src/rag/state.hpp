#pragma once

namespace vellumly::rag {

// Shared state of semantic note search.
struct RagState {};

}  // namespace vellumly::rag
