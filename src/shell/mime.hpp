#pragma once

#include <string>
#include <string_view>

namespace vellumly::shell {

// The Content-Type for a file name, by its extension (any letter case).
std::string mime_for(std::string_view file_name);

}  // namespace vellumly::shell
