// What the user opened and what the user waved away: opening times, resurface candidates,
// dismissed reviews and dismissed clusters.
#pragma once

#include "app/command.hpp"

namespace vellumly::index {

app::Reply index_touch_opened(app::Call& call);
app::Reply index_resurface_candidates(app::Call& call);
app::Reply index_review_dismiss(app::Call& call);
app::Reply dismissed_clusters_list(app::Call& call);
app::Reply dismissed_clusters_add(app::Call& call);

}  // namespace vellumly::index
