// Changing the file tree for the file panel: create, rename, copy, delete, move to the Trash,
// and the one-off renaming of lower-case periodic-note folders.
#pragma once

#include <string>

#include "core/command.hpp"

namespace vellumly::workspace {

// The path a delete or a move to the Trash works on: absolute, with trailing "/" and "/." dropped
// (so a link named that way is removed itself), and never the root or the home folder. Throws
// CommandError.
std::string removable_path(const std::string& path);

// Refuses (CommandError) a path that is the root folder, or is or holds the home folder or the
// program's data folder; a link is never refused, since only the link itself would go.
void refuse_protected_folder(const std::string& path);

// Removes a file, a link (never what it points to), an empty folder, or with `recursive` a whole
// tree without following links inside it. Throws OsError.
void remove_path(const std::string& path, bool recursive);

// Copies a file or a folder tree to a name where nothing is yet; it never replaces or merges into
// what is there. Throws OsError (EEXIST when `to` is taken), or CommandError when the destination
// lies in the source folder.
void copy_any(const std::string& from, const std::string& to);

// Where `path` would be once created: the canonical form of its deepest existing ancestor
// followed by the rest of its names.
std::string canonical_destination(const std::string& path);

core::Reply create_file(core::Call& call);
core::Reply create_dir(core::Call& call);
core::Reply rename_path(core::Call& call);
core::Reply copy_path(core::Call& call);
core::Reply delete_path(core::Call& call);
core::Reply trash_path(core::Call& call);
core::Reply migrate_periodic_case(core::Call& call);

}  // namespace vellumly::workspace
