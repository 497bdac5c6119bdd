// Read-only questions to the index: tags, backlinks, counts and the note lists of the
// front end's health and review screens.
#pragma once

#include <string>
#include <string_view>

#include "app/command.hpp"

namespace vellumly::index {

// The key an unresolved link must equal (ASCII-folded by SQLite) to point at the note at
// `path`: its file stem, fully lower-cased; empty for a path without a last name.
std::string backlink_stem(std::string_view path);

app::Reply index_tags(app::Call& call);
app::Reply index_all_tags(app::Call& call);
app::Reply index_notes_with_tag(app::Call& call);
app::Reply index_backlinks(app::Call& call);
app::Reply index_stats(app::Call& call);
app::Reply index_note_count(app::Call& call);

app::Reply index_note_mtimes(app::Call& call);
app::Reply index_review_candidates(app::Call& call);
app::Reply index_unopened(app::Call& call);
app::Reply index_stubs(app::Call& call);
app::Reply index_stale(app::Call& call);
app::Reply index_orphans(app::Call& call);
app::Reply index_broken_links(app::Call& call);

}  // namespace vellumly::index
