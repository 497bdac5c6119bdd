// Unicode text helpers of the index.
#pragma once

#include <string>
#include <string_view>

namespace vellumly::index {

// Full Unicode lower-case mapping (one character may become several; a final capital sigma
// becomes the final sigma).
std::string to_lower_full(std::string_view text);

}  // namespace vellumly::index
