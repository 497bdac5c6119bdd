// The fixed texts, limits and names of the workspace file commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vellumly::workspace {

// Path checks and confinement.
inline constexpr std::string_view kInvalidPath = "That file path is not valid.";
inline constexpr std::string_view kDotDotRefused = "That path is not allowed: names cannot contain \"..\".";
inline constexpr std::string_view kOutsideWorkspace = "The file must be inside the workspace.";
inline constexpr std::string_view kNoWorkspace = "The workspace folder could not be opened.";
inline constexpr std::string_view kMissingInWorkspace = "That file does not exist in the workspace.";
inline constexpr std::string_view kNotFound = "That file could not be found.";

// Previews.
inline constexpr std::string_view kCannotPreview = "This file cannot be previewed.";
inline constexpr std::string_view kTooLargeToPreview =
    "This file is too large to preview. Convert it to a note instead.";
// Notes, web pages and images may be large; anything else over this is better converted.
inline constexpr std::uint64_t kPreviewLimitKnown = 1073741824;  // 1 GiB
inline constexpr std::uint64_t kPreviewLimitOther = 314572800;   // 300 MiB

// Saving.
inline constexpr std::string_view kConflictPrefix = "CONFLICT_ON_DISK:";
inline constexpr std::string_view kConflict = "CONFLICT_ON_DISK: the file changed on disk since you last loaded it.";
inline constexpr std::string_view kCouldNotPrepare = "Could not prepare the save: ";
inline constexpr std::string_view kCouldNotVerify = "Could not verify the file before saving: ";
inline constexpr std::string_view kCouldNotWrite = "Could not write the file: ";
inline constexpr std::string_view kCouldNotFinish = "Could not finish the save: ";
inline constexpr std::string_view kCouldNotEncode = "That file could not be encoded for saving: ";

// Changing the tree.
inline constexpr std::string_view kAlreadyExists = "A file or folder with that name already exists.";
inline constexpr std::string_view kNoLongerExists = "That file or folder no longer exists.";
inline constexpr std::string_view kProtectedFolder =
    "Vellumly does not delete the root folder or your home folder.";
inline constexpr std::string_view kCopyIntoItself = "A folder cannot be copied into itself.";

}  // namespace vellumly::workspace

namespace vellumly::workspace {

// Hashing the notes of a library is spread over at most this many threads of the walk's own.
inline constexpr unsigned kMaxHashThreads = 8;
// Below this many notes per thread, extra threads cost more than they save.
inline constexpr std::size_t kNotesPerHashThread = 64;
// Notes are hashed in pieces of this size.
inline constexpr std::size_t kHashReadChunk = 256 * 1024;

}  // namespace vellumly::workspace
