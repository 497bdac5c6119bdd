// The command table: every named command of the front end, with its subsystem, its mode and its
// handler. The dispatcher (core/dispatch.hpp) routes calls through it.
#pragma once

#include <cstddef>
#include <span>

#include "core/dispatch.hpp"

namespace vellumly::app {

inline constexpr std::size_t kCommandCount = 180;
inline constexpr std::size_t kMinNameLength = 8;
inline constexpr std::size_t kMaxNameLength = 31;
inline constexpr std::size_t kMaxNamesPerLength = 17;

std::span<const core::CommandEntry> command_table();

// The table, ready for lookups and dispatch.
const core::CommandTable& commands();

}  // namespace vellumly::app
