// The shared state objects of the whole program.
#pragma once

#include "core/states.hpp"

namespace vellumly::app {

// Registers the fourteen shared states of the program, each empty, in their fixed order.
void register_shared_states(core::StateRegistry& states);

}  // namespace vellumly::app
