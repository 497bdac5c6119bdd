#pragma once

#include "app/command.hpp"

namespace vellumly::index {

app::Reply search_workspace(app::Call& call);

}  // namespace vellumly::index
