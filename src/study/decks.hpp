// The deck commands: create, list, open, count, retitle and remove decks.
#pragma once

#include "core/command.hpp"

namespace vellumly::study {

core::Reply study_deck_create(core::Call& call);
core::Reply study_deck_list(core::Call& call);
core::Reply study_deck_get(core::Call& call);
core::Reply study_deck_stats(core::Call& call);
core::Reply study_deck_rename(core::Call& call);
core::Reply study_deck_remove(core::Call& call);

}  // namespace vellumly::study
