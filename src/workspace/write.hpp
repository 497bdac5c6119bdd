// Writing files for the front end, and the atomic save of notes with its on-disk conflict test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"

namespace vellumly::workspace {

// Standard Base64 with canonical padding and zero trailing bits, no white space. Throws
// std::invalid_argument whose what() says which symbol at which offset, or that the length or
// the padding is wrong.
std::vector<std::uint8_t> decode_base64_strict(std::string_view text);

// Saves `content` to `path` through a temporary file; with `expected`, only when the file on
// disk still holds exactly that text. Throws CommandError with the save's texts.
void atomic_save(const std::string& path, std::string_view content, bool create_parents,
                 const std::optional<std::string>& expected);

core::Reply save_file(core::Call& call);
core::Reply save_file_binary(core::Call& call);
core::Reply save_file_binary_b64(core::Call& call);
core::Reply save_file_atomic(core::Call& call);

}  // namespace vellumly::workspace
