/*
 * Carries data from the old identifier's folder to the current one under each known root. If the
 * new folder does not exist, the old one is renamed whole; if it does, entries are moved across
 * one by one and whatever the new folder already has wins. Filesystem errors are taken as error
 * codes, so a failed step does not stop the start.
 */
#include "app/migration.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/os_error.hpp"
#include "platform/dirs.hpp"

namespace vellumly::app {

namespace fs = std::filesystem;

namespace {

// The views point into p, which must outlive them. "a//b\c/" gives a, b, c; "." and ".." are not
// resolved.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && (p[i] == '/' || p[i] == '\\')) ++i;
    std::size_t start = i;
    while (i < p.size() && p[i] != '/' && p[i] != '\\') ++i;
    if (i > start) out.push_back(p.substr(start, i - start));
  }
  return out;
}

// Needed because components() drops leading separators, which would make "/a/b" equal "a/b".
bool is_rooted(std::string_view p) { return !p.empty() && (p[0] == '/' || p[0] == '\\'); }

std::string error_text(const std::error_code& ec) {
  return ec.category() == std::system_category() ? common::os_error_text(ec.value()) : ec.message();
}

void fail_line(std::ostream& log, const fs::path& old_dir, const std::error_code& ec) {
  log << "legacy dir migration failed for " << old_dir.string() << ": " << error_text(ec) << "\n";
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);  // follows links
}

bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);  // follows links
}

}  // namespace

bool same_components(std::string_view a, std::string_view b) {
  return is_rooted(a) == is_rooted(b) && components(a) == components(b);
}

void push_unique_root(std::vector<fs::path>& roots, const fs::path& path) {
  for (const auto& r : roots) {
    if (same_components(r.native(), path.native())) return;
  }
  roots.push_back(path);
}

void migrate_legacy_root(const fs::path& root, std::ostream& log) {
  const fs::path old_dir = root / platform::kLegacyIdentifier;
  const fs::path new_dir = root / platform::kAppIdentifier;
  if (!is_dir(old_dir)) return;

  std::error_code ec;
  // A dangling link counts as not existing when followed, so it is tested for separately; the
  // folder is then left alone.
  if (!exists_following_links(new_dir) && !fs::is_symlink(new_dir, ec)) {
    fs::create_directories(new_dir.parent_path(), ec);
    if (ec) return fail_line(log, old_dir, ec);
    fs::rename(old_dir, new_dir, ec);
    if (ec) return fail_line(log, old_dir, ec);
    log << "migrated legacy dir " << old_dir.string() << " -> " << new_dir.string() << "\n";
    return;
  }
  if (!is_dir(new_dir)) return;

  fs::directory_iterator it(old_dir, ec);
  if (ec) return fail_line(log, old_dir, ec);
  std::size_t moved = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path target = new_dir / it->path().filename();
    std::error_code lec;
    // An entry present on both sides stays in the old folder, since a rename could overwrite the
    // newer file.
    if (fs::exists(target, lec) || fs::is_symlink(target, lec)) continue;
    std::error_code mec;
    fs::rename(it->path(), target, mec);
    if (!mec) ++moved;
  }
  std::error_code rec;
  // Anything left behind keeps the old folder: with five entries and two clashes, three move and
  // the folder stays.
  if (fs::is_empty(old_dir, rec) && !rec) fs::remove(old_dir, rec);
  if (moved >= 1) {
    log << "adopted " << moved << " legacy entries from " << old_dir.string() << " into " << new_dir.string() << "\n";
  }
}

void migrate_legacy_data_dirs(const std::vector<std::optional<fs::path>>& known_folders, std::ostream& log) {
  std::vector<fs::path> roots;
  for (const auto& f : known_folders) {
    // Unknown folders are skipped and repeats dropped: /a, /b, /a, /b/ leaves /a and /b.
    if (f) push_unique_root(roots, *f);
  }
  for (const auto& root : roots) migrate_legacy_root(root, log);
}

}  // namespace vellumly::app
