// The study files in a sync root and their writers. Each device writes only its own review file
// and its own answer log (both named after its study device id, in the folder ".study" at the
// top of the root); deck files under "Vellumly/Studio/Quizzes" and ".../Flashcards" are shared
// and always replaced whole. All functions are plain operations over a root folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/study_layout/study_json.hpp"

namespace vellumly::study_layout {

inline constexpr std::string_view kStudyFolder = ".study";
inline constexpr std::string_view kVellumlyFolder = "Vellumly";
inline constexpr std::string_view kStudioFolder = "Studio";
inline constexpr std::string_view kQuizzesFolder = "Quizzes";
inline constexpr std::string_view kFlashcardsFolder = "Flashcards";
inline constexpr std::string_view kDeckFileSuffix = ".deck.json";
inline constexpr std::string_view kMcq = "mcq";
inline constexpr std::string_view kFlashcard = "flashcard";
inline constexpr std::string_view kDefaultDeckBaseName = "Deck";
// How many names the free deck-file name search tries before it gives up.
inline constexpr int kMaxDeckNameCandidates = 10000;
// "no free deck file name for {}" with the base name.
inline constexpr std::string_view kNoFreeDeckName = "no free deck file name for ";

// "{root}/.study/{kind}.{device id}.{extension}"
std::filesystem::path study_file_path(const std::filesystem::path& root, std::string_view kind,
                                      std::string_view device_id, std::string_view extension);

// The deepest root that contains `path` component by component (a root contains itself); of
// roots equally deep the later one in the list.
std::optional<std::filesystem::path> root_for_path(const std::vector<std::filesystem::path>& roots,
                                                   const std::filesystem::path& path);

// The base name of a deck file made from a deck's title.
std::string deck_base_name(std::string_view title);

struct DeckFilePath {
  std::filesystem::path absolute;
  std::string relative;  // "Vellumly/Studio/{folder}/{file name}"
};

// The first free name "{base}.deck.json", "{base} (2).deck.json", ... in the deck type's folder
// (anything that exists at a name, a dangling link included, takes it). Creates nothing. Throws
// common::UserError with kNoFreeDeckName after kMaxDeckNameCandidates names.
DeckFilePath choose_deck_file_path(const std::filesystem::path& root, std::string_view deck_type,
                                   std::string_view title);

// "mcq" for exactly "mcq", otherwise "flashcard".
std::string_view file_deck_type(std::string_view type);

// The "choices" member from a card's stored choices text: an array of strings (other elements
// as "") when the text is a JSON array, otherwise null.
Doc choices_member(const std::optional<std::string>& stored);

struct DeckCard {
  std::string id;
  std::string card_type;
  std::string prompt;
  std::string answer;
  std::string source_excerpt;
  std::optional<std::string> choices;
};

Doc build_deck_json(std::string_view deck_id, std::string_view title, std::string_view deck_type,
                    const std::vector<DeckCard>& cards);

// The document's non-empty string "deckId", else the fallback.
std::string deck_id_of(const Doc& document, std::string_view fallback);

Doc review_state_json(std::int64_t box, std::int64_t due_at_ms, std::int64_t consecutive_correct,
                      const std::optional<std::string>& last_result, std::int64_t reviewed_at_ms);

// Seconds to the files' milliseconds, saturating at the 64-bit bounds.
std::int64_t seconds_to_ms(std::int64_t seconds);
// The files' milliseconds to seconds, rounding down.
std::int64_t ms_to_seconds(std::int64_t ms);

// Writes the compact form through the state-file writer. Throws common::OsError.
void write_state_json(const std::filesystem::path& path, const Doc& value);

// Stores one card's state in this device's review file (read, change, replace whole). A file
// that is not a JSON object starts over; a deck entry that is not an object keeps its value
// and the state is not stored. Throws common::OsError.
void write_review_state(const std::filesystem::path& root, std::string_view device_id, std::string_view deck_key,
                        std::string_view card_id, const Doc& state);

// Appends one answer line to this device's answer log, after a line feed when the file ends in
// an unfinished line. Throws common::OsError.
void append_review_event(const std::filesystem::path& root, std::string_view device_id, std::string_view deck_id,
                         std::string_view card_id, std::string_view result, std::int64_t answered_at_ms);

}  // namespace vellumly::study_layout
