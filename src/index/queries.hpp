// Read-only questions to the index: tags, backlinks, counts and the note lists of the
// front end's health and review screens.
#pragma once

#include <string>
#include <string_view>

#include "core/command.hpp"

namespace vellumly::index {

// The key an unresolved link must equal (ASCII-folded by SQLite) to point at the note at
// `path`: its file stem, fully lower-cased; empty for a path without a last name.
std::string backlink_stem(std::string_view path);

core::Reply index_tags(core::Call& call);
core::Reply index_all_tags(core::Call& call);
core::Reply index_notes_with_tag(core::Call& call);
core::Reply index_backlinks(core::Call& call);
core::Reply index_stats(core::Call& call);
core::Reply index_note_count(core::Call& call);

core::Reply index_note_mtimes(core::Call& call);
core::Reply index_review_candidates(core::Call& call);
core::Reply index_unopened(core::Call& call);
core::Reply index_stubs(core::Call& call);
core::Reply index_stale(core::Call& call);
core::Reply index_orphans(core::Call& call);
core::Reply index_broken_links(core::Call& call);
// The notes under a folder with their stored times and the link names each one holds, for the
// note map: it draws the library from these rows instead of reading and parsing every note.
core::Reply index_linked_notes(core::Call& call);

}  // namespace vellumly::index
