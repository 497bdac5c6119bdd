/*
 * Checks and resolves the paths that commands receive, throwing CommandError for a refusal. The
 * text helpers work on components and touch no disk; canonical_or is the step that asks the file
 * system and follows links. Both resolve functions canonicalise the workspace first, then the
 * target, and test is_inside on the two canonical forms, so a link leading out of the workspace is
 * caught. An existing target is resolved whole, while one to be created is resolved as far as it
 * exists and the remaining names are appended.
 */
#include "workspace/paths.hpp"

#include <sys/stat.h>

#include "common/utf8.hpp"
#include "platform/canonical.hpp"
#include "workspace/constants.hpp"

namespace vellumly::workspace {

namespace {

using core::CommandError;
using core::Json;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The names of a path, split on the given separators, empty parts dropped.
template <class IsSep>
std::vector<std::string_view> components(std::string_view path, IsSep is_sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one step past the end so that a last name without a trailing separator is added too.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_sep(path[i])) {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string canonical_or(const std::string& path, std::string_view message) {
  auto canonical = platform::canonical_path(path);
  if (!canonical) throw CommandError(std::string(message));
  return *canonical;
}

}  // namespace

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

void check_no_dotdot(std::string_view path) {
  for (auto part : components(path, is_separator)) {
    if (part == "..") throw CommandError(std::string(kDotDotRefused));
  }
}

void validate_path(std::string_view path) {
  if (has_nul(path)) throw CommandError(std::string(kInvalidPath));
  check_no_dotdot(path);
}

// Works on text alone, before links are followed. With base "/n", "a/../b\c" adds a, removes it,
// then adds b and c, giving "/n/b/c"; "../../x" gives "/x".
std::string lexical_join(std::string_view base, std::string_view relative) {
  std::vector<std::string_view> parts;
  if (relative.empty() || !is_separator(relative.front())) parts = components(base, [](char c) { return c == '/'; });
  for (auto part : components(relative, is_separator)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

// Compares text alone, so both paths must be canonical for the answer to hold on disk. A root of
// "/" has no components and contains every path.
bool is_inside(std::string_view path, std::string_view root) {
  auto slash = [](char c) { return c == '/'; };
  auto p = components(path, slash);
  auto r = components(root, slash);
  if (r.size() > p.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return false;
  }
  return true;
}

std::string join_listing_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::optional<std::string_view> file_extension(std::string_view name) {
  auto dot = name.rfind('.');
  // "a.tar.gz" gives "gz" and ".env" gives none; "note." gives an empty extension, which is not
  // the same as none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  auto ext = name.substr(dot + 1);
  if (!common::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

// Folds A to Z only; other bytes, UTF-8 sequences included, must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string resolve_existing(const std::string& workspace, const std::string& path) {
  if (has_nul(path) || has_nul(workspace)) throw CommandError(std::string(kInvalidPath));
  // An absolute path is refused even when it points into the workspace; joined, it would discard
  // the root.
  if (!path.empty() && path.front() == '/') throw CommandError(std::string(kOutsideWorkspace));
  const std::string root = canonical_or(workspace, kNoWorkspace);
  const std::string resolved = canonical_or(lexical_join(root, path), kMissingInWorkspace);
  // Tested after canonicalising: with a link /w/out to /tmp, "out/x" joins to /w/out/x but
  // resolves to /tmp/x, which is refused.
  if (!is_inside(resolved, root)) throw CommandError(std::string(kOutsideWorkspace));
  return common::utf8_lossy(resolved);
}

std::string resolve_for_create(const std::string& workspace, const std::string& path) {
  if (has_nul(path) || has_nul(workspace)) throw CommandError(std::string(kInvalidPath));
  const std::string root = canonical_or(workspace, kNoWorkspace);

  // Empty parts are kept here, unlike in components, so that "", "/a", "a//b" and "a/" are refused
  // below.
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      segments.push_back(std::string_view(path).substr(start, i - start));
      start = i + 1;
    }
  }
  for (auto seg : segments) {
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos ||
        seg.find(':') != std::string_view::npos) {
      throw CommandError(std::string(kOutsideWorkspace));
    }
  }

  // Walk down while the entries exist; a link counts as present even when it is broken, so that
  // canonicalising it below refuses it instead of creating beside it.
  std::string current = root;
  // Counts the leading segments found on disk. For "a/b/c.md" in /w with only /w/a present, it
  // ends at 1 and current is /w/a.
  std::size_t existing = 0;
  for (; existing < segments.size(); ++existing) {
    std::string next = join_listing_path(current, segments[existing]);
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) break;
    current = std::move(next);
  }
  std::string result = canonical_or(current, kMissingInWorkspace);
  if (!is_inside(result, root)) throw CommandError(std::string(kOutsideWorkspace));
  // Appended after the confinement check; these are plain names without "." or "..", so they only
  // lead deeper below the checked path.
  for (std::size_t i = existing; i < segments.size(); ++i) result = join_listing_path(result, segments[i]);
  return common::utf8_lossy(result);
}

core::Reply canonicalize_path(core::Call& call) {
  auto path = call.arg<std::string>("path");
  if (has_nul(path)) throw CommandError(std::string(kInvalidPath));
  return Json(common::utf8_lossy(canonical_or(path, kNotFound)));
}

core::Reply resolve_in_workspace(core::Call& call) {
  auto workspace = call.arg<std::string>("workspace");
  auto path = call.arg<std::string>("path");
  return Json(resolve_existing(workspace, path));
}

core::Reply resolve_in_workspace_for_create(core::Call& call) {
  auto workspace = call.arg<std::string>("workspace");
  auto path = call.arg<std::string>("path");
  return Json(resolve_for_create(workspace, path));
}

}  // namespace vellumly::workspace
