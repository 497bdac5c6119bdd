#pragma once

#include <cstdint>
#include <string>

namespace vellumly::platform {

// Total physical memory in bytes; 0 when it cannot be read.
std::uint64_t total_physical_memory();
// Logical processors online; 0 when unknown.
unsigned logical_processors();
// Physical processor cores (distinct package and core ids of the online processors); 0 when
// unknown.
unsigned physical_cores();

// The machine's architecture as the kernel names it ("x86_64").
std::string machine_arch();

}  // namespace vellumly::platform
