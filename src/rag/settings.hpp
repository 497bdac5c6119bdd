// Semantic search's part of the settings.
#pragma once

#include <chrono>

#include "rag/constants.hpp"

namespace vellumly::rag {

struct StoreSettings {
  // Tests shorten the wait for another connection's lock.
  std::chrono::milliseconds busy_timeout = kBusyTimeout;
};

}  // namespace vellumly::rag
