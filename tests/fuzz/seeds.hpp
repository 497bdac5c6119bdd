// The seed inputs of a fuzz target (each target defines them): what the mutation driver starts
// from, and what scripts/fuzz writes into a new corpus.
#pragma once

#include <string>
#include <vector>

namespace vellumly::fuzz {
std::vector<std::string> seeds();
}  // namespace vellumly::fuzz
