/*
 * Resolves a path with realpath, which allocates its result; the unique_ptr frees it once the
 * string is copied out.
 */
#include "platform/canonical.hpp"

#include <stdlib.h>

#include <memory>

namespace vellumly::platform {

std::optional<std::string> canonical_path(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace vellumly::platform
