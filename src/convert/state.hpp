#pragma once

namespace vellumly::convert {

// The document conversion in progress.
struct ConvertState {};

}  // namespace vellumly::convert
