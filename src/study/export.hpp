// Writing one deck as its deck file into the sync root that holds its source, after giving the
// deck and its cards the identities every device shares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "study/store.hpp"

namespace vellumly::study {

// The card ids of a deck's cards in order: a stored id (not empty) is kept; a card without one
// takes the first "c{n}" not held by another card, trying n = position + 1, + 2, ...
std::vector<std::string> assign_card_ids(const std::vector<std::optional<std::string>>& stored);

// The path below a root that a stored relative path names; none when it could leave the root
// (absolute, or with a ".." component).
std::optional<std::filesystem::path> inside_root(const std::filesystem::path& root, const std::string& relative);

// Exports the deck: identities first, then (when a root holds its source) its deck file, then
// rel_path and the dirty mark. Throws UserError; the caller holds study_lock().
void export_deck_file(Database& db, std::int64_t deck_id, const std::vector<std::filesystem::path>& roots);

}  // namespace vellumly::study
