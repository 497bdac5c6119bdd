#pragma once

#include "core/command.hpp"

namespace vellumly::index {

// The rows of a workspace search, as an array.
core::Reply search_workspace(core::Call& call);
// The same rows with whether the typo-tolerant part stopped early: {"rows", "typo_stopped_early"}.
core::Reply search_workspace_report(core::Call& call);

}  // namespace vellumly::index
