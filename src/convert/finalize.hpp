// Saving a staged import as a note with its image folder beside it, or dropping it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/state.hpp"
#include "core/command.hpp"

namespace vellumly::convert {

// The note's file stem: its name up to the last "."; a name without "." or whose only "." is
// its first character is taken whole. None for "", "." and "..".
std::optional<std::string> note_stem(std::string_view file_name);

// The staged images that may be moved: names that pass the name rule and whose staged file is
// a regular file (not a folder, not a link).
std::vector<std::string> next_staged_images(const ImportEntry& entry);

// "img.png" → "img-N.png" (N from 2): the name an image takes when its own is taken.
std::string numbered_name(std::string_view name, int n);

// Rewrites the placeholder links of `moves` (staged name → name in the image folder) to the
// image folder, then removes every placeholder link that is left.
std::string rewrite_links(std::string content, std::string_view token, std::string_view folder_name,
                          const std::vector<std::pair<std::string, std::string>>& moves);

core::Reply finalize_import(core::Call& call);
core::Reply discard_import(core::Call& call);

}  // namespace vellumly::convert
