// Reconciling this device's study tables with the study files in the sync roots: local decks
// out, local review states out, every deck file and the newest review states in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/command.hpp"
#include "study/store.hpp"
#include "vault/study_layout/readers.hpp"

namespace vellumly::study {

core::Reply study_rebuild(core::Call& call);

// Imports the deck files of every root: decks and cards by their shared ids, and the newest
// review state of each card when it is newer than the local one. `merged`, when given for a
// root, is that root's review merge already read in this run. Throws UserError.
void import_deck_files(Database& db, const std::vector<std::filesystem::path>& roots, std::int64_t now,
                       const std::map<std::filesystem::path, study_layout::MergedReviews>& merged = {});

}  // namespace vellumly::study
