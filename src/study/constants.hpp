// Fixed texts of study decks and review.
#pragma once

#include <string_view>

namespace vellumly::study {

inline constexpr std::string_view kDeviceIdKey = "device_id";
inline constexpr std::string_view kEmptyTitle = "A deck title cannot be empty.";
inline constexpr std::string_view kNoRows = "Query returned no rows";
inline constexpr std::string_view kDeleteFileFailed = "could not delete the deck file: ";
inline constexpr std::string_view kCorrect = "correct";
inline constexpr std::string_view kNoteSourceKind = "note";
// The review state an imported card gets until it is answered or a newer state arrives.
inline constexpr long long kNeverUpdated = -1;

}  // namespace vellumly::study
