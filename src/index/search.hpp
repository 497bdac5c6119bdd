#pragma once

#include "core/command.hpp"

namespace vellumly::index {

core::Reply search_workspace(core::Call& call);

}  // namespace vellumly::index
