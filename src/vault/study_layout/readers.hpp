// The two readers of the study files in a sync root: the deck scan and the review merge. They
// never write; files they cannot read or parse are passed over.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/study_layout/study_json.hpp"

namespace vellumly::study_layout {

struct DeckFileEntry {
  std::string relative;  // "/"-separated path below the root
  Doc document;
};

// Every deck file of the root: a regular file named "*.deck.json" in a folder "Quizzes" or
// "Flashcards" whose parent is "Studio", at any depth, outside hidden folders, without
// following links; sorted by relative path. A root that cannot be examined gives none. Throws
// common::OsError for a walk error other than a vanished entry.
std::vector<DeckFileEntry> scan_deck_files(const std::filesystem::path& root);

// One card's chosen state as read, with what decided the choice: its reviewedAt as a number and
// the rank of its file's comparison key.
struct MergedState {
  Doc state;
  double reviewed_at = 0;
  std::size_t source_rank = 0;
};

// The newest state of every card over all review files of the root: deck key -> card id ->
// the chosen state.
using MergedReviews = std::map<std::string, std::map<std::string, MergedState, std::less<>>, std::less<>>;

// The identity of a review file in the merge: "legacy" for "review.json", x for "review.x.json";
// none for a name the merge ignores.
std::optional<std::string> review_source_name(std::string_view file_name);

// Throws common::OsError when ".study" cannot be listed or a file in it cannot be read.
MergedReviews merge_review_files(const std::filesystem::path& root);

// The state under deck key and card id, or nullptr.
const Doc* merged_state(const MergedReviews& merged, std::string_view deck_key, std::string_view card_id);

}  // namespace vellumly::study_layout
