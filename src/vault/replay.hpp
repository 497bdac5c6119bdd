// Opening an account store for one run: the engine's folders, the journal read back and
// checked, a torn last line cut off, the state rebuilt, the device identity, stale temporaries
// removed.
#pragma once

#include <string_view>

#include "vault/state.hpp"

namespace vellumly::vault {

inline constexpr std::string_view kPlaceTempPrefix = ".vellumly-place-";

// Whether one line (without its line feed) is a good journal line; its record when it is.
std::optional<Record> check_journal_line(std::string_view line);

SyncResult<EngineContext> replay_journal(EngineConfig config, LedgerClient client);

// Deletes ".vellumly-place-" files left in the root folders by an interrupted placement.
void remove_place_leftovers(const EngineContext& context);

}  // namespace vellumly::vault
