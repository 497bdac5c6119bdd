// The conversion commands: convert a document to Markdown, or stop the conversion that runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/command.hpp"

namespace vellumly::convert {

// The lower-cased extension of a file name: the part after its last "."; none for a name
// without ".", one whose only "." is its first character, and "..".
std::optional<std::string> file_extension(std::string_view name);
bool is_supported_extension(std::string_view extension);

core::Reply convert_to_markdown(core::Call& call);
core::Reply cancel_conversion(core::Call& call);

}  // namespace vellumly::convert
