// What the user opened and what the user waved away: opening times, resurface candidates,
// dismissed reviews and dismissed clusters.
#pragma once

#include "core/command.hpp"

namespace vellumly::index {

core::Reply index_touch_opened(core::Call& call);
core::Reply index_resurface_candidates(core::Call& call);
core::Reply index_review_dismiss(core::Call& call);
core::Reply dismissed_clusters_list(core::Call& call);
core::Reply dismissed_clusters_add(core::Call& call);

}  // namespace vellumly::index
