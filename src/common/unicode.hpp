#pragma once

#include <string>
#include <string_view>

namespace vellumly::common {

// Removes leading and trailing characters with the Unicode White_Space property.
// Invalid UTF-8 is left as it is (it is never white space).
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace vellumly::common
