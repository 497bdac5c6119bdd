// Path checks of the file commands, and the three commands that turn a path into its canonical
// form (the two resolve commands are the only place where a path is confined to a workspace).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"

namespace vellumly::workspace {

// Throws CommandError with the ".." refusal when any component is "..". Both "/" and "\"
// separate here: the check only ever refuses more than the file system would.
void check_no_dotdot(std::string_view path);
// Throws the invalid-path message for a NUL anywhere, then runs check_no_dotdot.
void validate_path(std::string_view path);

// Pure helpers, exposed for tests.
bool has_nul(std::string_view path);
// `relative` joined onto the absolute `base` by components: "/" and "\" separate, "." parts are
// dropped, ".." removes the name before it (never the root), a leading separator keeps only the
// root.
std::string lexical_join(std::string_view base, std::string_view relative);
// Whether `path` lies in `root` (or is it), comparing whole components: /Notes2/a is not inside
// /Notes.
bool is_inside(std::string_view path, std::string_view root);
// The folder text as the caller gave it, a "/" unless it already ends in one, and the name.
std::string join_listing_path(std::string_view folder, std::string_view name);
// The part of a file name after its last ".", unless that "." is the first character; none also
// for an extension that is not valid UTF-8.
std::optional<std::string_view> file_extension(std::string_view name);
bool ascii_iequals(std::string_view a, std::string_view b);

core::Reply canonicalize_path(core::Call& call);
core::Reply resolve_in_workspace(core::Call& call);
core::Reply resolve_in_workspace_for_create(core::Call& call);

// The logic of the commands above, taking plain arguments; each throws CommandError.
std::string resolve_existing(const std::string& workspace, const std::string& path);
std::string resolve_for_create(const std::string& workspace, const std::string& path);

}  // namespace vellumly::workspace
