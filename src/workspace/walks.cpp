/*
 * Finds files below a folder and serves them to the front end as lists, hashes, contents or a
 * lookup by name. Walks go depth first through list_folder, with a set of device and inode pairs
 * that keeps linked folders from being entered twice. TreeWalkParts splits such a walk at the
 * root's entries so that threads can share it, and the result is kept only if it must equal the
 * single walk's. Hashing walks first and then spreads the found files over threads. The name
 * lookup has its own recursion, since it stops at the first match.
 */
#include "workspace/walks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <atomic>
#include <cerrno>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "common/atomic_file.hpp"
#include "common/file_io.hpp"
#include "common/library_folders.hpp"
#include "common/sha256.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "workspace/constants.hpp"
#include "workspace/paths.hpp"

namespace vellumly::workspace {

namespace {

using common::OsError;
using common::read_whole_file;
using common::modified_ms;
using core::Json;
// The type is the raw d_type, which may be DT_LNK or DT_UNKNOWN, so is_folder has to settle it.
struct Listed {
  std::string name;
  unsigned char type;
};

// Reads a folder's entries into memory and closes it at once, so a deep walk holds no open
// folders. Answers the folder's identity, or nothing when it cannot be listed.
std::optional<FolderId> list_folder(const std::string& path, const TreeWalk& how, std::vector<Listed>& out) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) return std::nullopt;
  struct stat st;
  // Asked of the open handle, so the identity belongs to the folder being listed even if the path
  // is renamed or replaced meanwhile.
  if (::fstat(::dirfd(dir.get()), &st) != 0) return std::nullopt;
  while (const dirent* ent = ::readdir(dir.get())) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    // Names that are not UTF-8 are never part of a walk: the front end could not name them
    // back, and a lossy conversion would merge them with another name.
    if (name.empty() || !common::is_valid_utf8(name)) continue;
    // Our own bookkeeping files and the user's hidden ones are left out unless asked for.
    if (name.front() == '.' && !how.hidden_files) {
      // What an interrupted save left beside the notes goes when its folder is next walked.
      if (how.remove_stale_temp && (ent->d_type == DT_REG || ent->d_type == DT_UNKNOWN)) {
        common::remove_stale_temp(::dirfd(dir.get()), name);
      }
      continue;
    }
    // The name is copied because the next readdir may overwrite the entry.
    out.push_back({std::string(name), ent->d_type});
  }
  return FolderId{st.st_dev, st.st_ino};
}

// Whether an entry is a folder, following links.
bool is_folder(const std::string& full, unsigned char type) {
  // The listed type spares a stat for plain folders and files. Links and unknown types need one; a
  // broken link fails it and counts as a file.
  if (type == DT_DIR) return true;
  if (type == DT_REG) return false;
  struct stat st;
  return ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Appends accepted files in listing order, a subfolder's files standing where the subfolder was
// listed. Answers false when a folder in this subtree had already been visited, true otherwise; a
// folder that cannot be listed adds nothing and still answers true.
bool walk_tree(const std::string& folder, const TreeWalk& how, std::vector<WalkedFile>& out, std::set<FolderId>& visited) {
  std::vector<Listed> entries;
  auto id = list_folder(folder, how, entries);
  if (!id) return true;
  // Ends link cycles: with a/loop pointing to a, entering a/loop yields the identity already
  // stored for a, so the insert fails and nothing is listed twice.
  if (!visited.insert(*id).second) return false;
  bool once = true;
  for (auto& entry : entries) {
    std::string full = join_listing_path(folder, entry.name);
    if (is_folder(full, entry.type)) {
      // The recursive call must stay left of &&; the other way round, one repeated folder would
      // make the walk skip every later subfolder.
      if (!common::skipped_library_folder(entry.name)) once = walk_tree(full, how, out, visited) && once;
    } else if (how.accept(entry.name)) {
      out.push_back({std::move(full), std::move(entry.name)});
    }
  }
  return once;
}

std::vector<WalkedFile> walk_tree_in_order(const std::string& root, const TreeWalk& how) {
  std::vector<WalkedFile> out;
  std::set<FolderId> visited;
  walk_tree(root, how, out, visited);
  return out;
}

// Cuts the root's listing into parts that give the single walk's order when joined. Each subfolder
// is a part, and each run of files between subfolders is one with an empty folder: a.md, sub,
// b.md, c.md becomes {a.md}, sub, {b.md, c.md}. The root's identity is put in each subfolder's
// visited set, so a link back to the root is caught there too.
TreeWalkParts::TreeWalkParts(const std::string& root, const TreeWalk& how) : how_(how) {
  std::vector<Listed> entries;
  root_id_ = list_folder(root, how, entries);
  if (!root_id_) return;
  for (auto& entry : entries) {
    std::string full = join_listing_path(root, entry.name);
    if (is_folder(full, entry.type)) {
      if (!common::skipped_library_folder(entry.name)) parts_.push_back(Part{{}, std::move(full), {*root_id_}, true});
      continue;
    }
    if (!how.accept(entry.name)) continue;
    if (parts_.empty() || !parts_.back().folder.empty()) parts_.push_back(Part{});
    parts_.back().files.push_back({std::move(full), std::move(entry.name)});
  }
}

// Touches only its own part, so different indexes may run on different threads at once; `accept`
// must therefore bear concurrent calls.
void TreeWalkParts::walk(std::size_t i) {
  Part& part = parts_[i];
  if (part.folder.empty()) return;
  try {
    part.once = walk_tree(part.folder, how_, part.files, part.visited);
  } catch (...) {
    // An exception leaving a thread would end the program. Marking the part makes agrees() fail,
    // and the walk that follows on the calling thread meets the problem itself.
    part.once = false;
  }
}

bool TreeWalkParts::agrees() const {
  // The subtrees' walks agree with one walk from the root only where no folder was reached twice:
  // otherwise which path reaches it first depends on the order, so the one walk decides.
  std::vector<FolderId> all;
  for (const Part& part : parts_) {
    if (!part.once) return false;
    for (const FolderId& id : part.visited) {
      // The root was put into each subfolder's set, so counting it would make any two subfolders
      // look like a repeat. Without it, sets {root, A, C} and {root, B, C} leave A, B, C, C after
      // sorting, and the pair of Cs answers false.
      if (id != *root_id_) all.push_back(id);
    }
  }
  std::sort(all.begin(), all.end());
  return std::adjacent_find(all.begin(), all.end()) == all.end();
}

// Gives the same files in the same order as walk_tree_in_order, whatever the thread timing,
// because the parts are joined by index. When the parts do not agree, their results are dropped
// and the tree is walked again.
std::vector<WalkedFile> walk_tree_side_by_side(const std::string& root, const TreeWalk& how, std::size_t threads) {
  TreeWalkParts parts(root, how);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The counter hands out each index once, so no part is seen by two threads and none needs a
    // lock.
    for (std::size_t i = next.fetch_add(1); i < parts.size(); i = next.fetch_add(1)) parts.walk(i);
  };
  {
    // The pool's own scope matters: leaving it joins the threads, so the parts are finished before
    // agrees() reads them.
    std::vector<std::jthread> pool;
    // Counts from 1 because the calling thread works too: 4 threads and 3 parts start 2 helpers,
    // and a limit of 0 or 1 starts none.
    for (std::size_t t = 1; t < std::min(threads, parts.size()); ++t) pool.emplace_back(work);
    work();
  }
  if (!parts.agrees()) return walk_tree_in_order(root, how);
  std::size_t count = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) count += parts.files(i).size();
  std::vector<WalkedFile> files;
  files.reserve(count);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::move(parts.files(i).begin(), parts.files(i).end(), std::back_inserter(files));
  }
  return files;
}

namespace {

// The root locale keeps the mapping independent of the user's language; Turkish rules, for one,
// would lower "I" differently.
std::string lower_unicode(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Checks a folder's own files before any subfolder, then searches the subfolders one by one to
// their full depth, so a deep match in an earlier subfolder beats a shallow one in a later.
// `needle` must already be in the form stem_needle gives.
std::optional<std::string> find_in(const std::string& folder, const std::string& needle, std::set<FolderId>& visited) {
  std::vector<Listed> entries;
  // Only list_folder sees these options, so no `accept` is set.
  auto id = list_folder(folder, TreeWalk{.remove_stale_temp = true}, entries);
  if (!id || !visited.insert(*id).second) return std::nullopt;
  std::vector<std::string> subfolders;
  for (auto& entry : entries) {
    std::string full = join_listing_path(folder, entry.name);
    if (is_folder(full, entry.type)) {
      if (!common::skipped_library_folder(entry.name)) subfolders.push_back(std::move(full));
      continue;
    }
    if (!accepts_extension(WalkKind::Markdown, entry.name)) continue;
    std::string_view stem(entry.name);
    // Only the last extension comes off: "My.Note.md" is compared as "my.note".
    stem = stem.substr(0, stem.rfind('.'));
    if (lower_unicode(common::utf8_lossy(stem)) == needle) return common::utf8_lossy(full);
  }
  for (const auto& sub : subfolders) {
    if (auto found = find_in(sub, needle, visited)) return found;
  }
  return std::nullopt;
}

// Reads and hashes one note; nothing when its bytes cannot be read.
std::optional<NoteHash> hash_note(const std::string& path, std::vector<char>& buf) {
  // Without O_NONBLOCK, opening a named pipe that has no writer would hang here; the check below
  // then turns away whatever is not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  common::Sha256 sha;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A failure part way drops the note rather than answering a hash of only some of its bytes.
      return std::nullopt;
    }
    if (n == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(n));
  }
  // The time was taken before the bytes were read, so a write during the read leaves it older than
  // the file's own.
  return NoteHash{common::utf8_lossy(path), sha.hex_digest(), modified_ms(st)};
}

std::uint64_t status_modified_ms(const std::string& path) {
  struct stat st;
  // A file that went away since the walk gets 0 and keeps its row.
  return ::stat(path.c_str(), &st) == 0 ? modified_ms(st) : 0;
}

std::vector<WalkedFile> walk_root(const std::string& root, WalkKind kind) {
  // A NUL would cut the path short at the system call, and another folder would be walked.
  if (has_nul(root)) return {};
  return walk_files(root, kind);
}

Json hash_json(const NoteHash& h) {
  Json j = Json::object();
  j["path"] = h.path;
  j["content_sha"] = h.content_sha;
  j["modified_ms"] = h.modified_ms;
  return j;
}

}  // namespace

bool accepts_extension(WalkKind kind, std::string_view name) {
  auto ext = file_extension(name);
  if (!ext) return false;
  static constexpr std::array<std::string_view, 2> kMarkdown = {"md", "markdown"};
  static constexpr std::array<std::string_view, 4> kPalette = {"md", "mdx", "canvas", "markdown"};
  // Generic because the two arrays differ in length and so in type.
  auto matches = [&](auto const& set) {
    return std::any_of(set.begin(), set.end(), [&](std::string_view e) { return ascii_iequals(*ext, e); });
  };
  return kind == WalkKind::Markdown ? matches(kMarkdown) : matches(kPalette);
}

// Listing also changes the disk: stale temporary files are removed on the way. A folder reachable
// by several paths is listed under the first one reached.
std::vector<WalkedFile> walk_files(const std::string& root, WalkKind kind) {
  std::vector<WalkedFile> out;
  std::set<FolderId> visited;
  TreeWalk how;
  how.accept = [kind](std::string_view name) { return accepts_extension(kind, name); };
  how.remove_stale_temp = true;
  walk_tree(root, how, out, visited);
  return out;
}

NoteListing hash_markdown_files(const std::string& root) {
  const auto files = walk_root(root, WalkKind::Markdown);
  // One slot per file, sized before any thread starts: each thread writes only the slots it drew,
  // and the listing keeps the walk's order.
  std::vector<std::optional<NoteHash>> results(files.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    std::vector<char> buf(kHashReadChunk);
    for (std::size_t i = next++; i < files.size(); i = next++) results[i] = hash_note(files[i].path, buf);
  };
  // hardware_concurrency may answer 0, hence the floor of 1. The + 1 keeps one worker for short
  // lists: fewer than kNotesPerHashThread files divide to 0, so only the calling thread hashes.
  const std::size_t wanted = std::min<std::size_t>(
      {std::max(1u, std::thread::hardware_concurrency()), kMaxHashThreads, files.size() / kNotesPerHashThread + 1});
  std::vector<std::jthread> helpers;
  for (std::size_t i = 1; i < wanted; ++i) helpers.emplace_back(work);
  work();
  // Joins the helpers; the results must not be read before this.
  helpers.clear();

  NoteListing listing;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (results[i]) {
      listing.entries.push_back(std::move(*results[i]));
    } else {
      listing.skipped.push_back(common::utf8_lossy(files[i].path));
    }
  }
  return listing;
}

// Trims and lowers before looking at the suffix, so " Note.MD " becomes "note". One suffix at most
// is removed: "a.md.md" gives "a.md", and ".md" alone gives an empty needle, which finds nothing.
std::string stem_needle(std::string_view name) {
  std::string needle = lower_unicode(common::trim_unicode_whitespace(name));
  auto ends_with = [&](std::string_view suffix) {
    return needle.size() >= suffix.size() && needle.compare(needle.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (ends_with(".markdown")) {
    needle.resize(needle.size() - 9);
  } else if (ends_with(".md")) {
    needle.resize(needle.size() - 3);
  }
  return needle;
}

std::optional<std::string> find_markdown_by_stem(const std::string& folder, const std::string& needle) {
  if (needle.empty() || has_nul(folder)) return std::nullopt;
  std::set<FolderId> visited;
  return find_in(folder, needle, visited);
}

core::Reply list_palette_files(core::Call& call) {
  auto root = call.arg<std::string>("root");
  Json out = Json::array();
  for (const auto& f : walk_root(root, WalkKind::Palette)) {
    Json row = Json::object();
    row["path"] = common::utf8_lossy(f.path);
    row["name"] = common::utf8_lossy(f.name);
    out.push_back(std::move(row));
  }
  return out;
}

core::Reply list_markdown_meta(core::Call& call) {
  auto root = call.arg<std::string>("root");
  Json out = Json::array();
  for (const auto& f : walk_root(root, WalkKind::Markdown)) {
    Json row = Json::object();
    row["path"] = common::utf8_lossy(f.path);
    row["name"] = common::utf8_lossy(f.name);
    row["modified_ms"] = status_modified_ms(f.path);
    out.push_back(std::move(row));
  }
  return out;
}

core::Reply list_markdown_hashes(core::Call& call) {
  auto root = call.arg<std::string>("root");
  Json out = Json::array();
  // Notes that could not be read are dropped without a word here; list_markdown_listing names
  // them.
  for (const auto& h : hash_markdown_files(root).entries) out.push_back(hash_json(h));
  return out;
}

core::Reply list_markdown_listing(core::Call& call) {
  auto root = call.arg<std::string>("root");
  auto listing = hash_markdown_files(root);
  Json entries = Json::array();
  for (const auto& h : listing.entries) entries.push_back(hash_json(h));
  Json out = Json::object();
  out["entries"] = std::move(entries);
  out["skipped"] = listing.skipped;
  return out;
}

core::Reply read_workspace_markdown(core::Call& call) {
  auto root = call.arg<std::string>("root");
  Json out = Json::array();
  for (const auto& f : walk_root(root, WalkKind::Markdown)) {
    std::string content;
    try {
      content = read_whole_file(f.path);
    } catch (const OsError&) {
      continue;
    }
    // Content that is not UTF-8 leaves the whole note out, rather than being converted with losses
    // as paths are.
    if (!common::is_valid_utf8(content)) continue;
    Json row = Json::object();
    row["path"] = common::utf8_lossy(f.path);
    row["name"] = common::utf8_lossy(f.name);
    row["content"] = std::move(content);
    out.push_back(std::move(row));
  }
  return out;
}

core::Reply find_doc_by_name(core::Call& call) {
  // The arguments are taken outside the try, so an error in them still reaches the caller.
  auto path = call.arg<std::string>("path");
  auto name = call.arg<std::string>("name");
  try {
    auto found = find_markdown_by_stem(path, stem_needle(name));
    return found ? Json(*found) : Json(nullptr);
  } catch (const std::exception&) {
    // A lookup that breaks down finds nothing rather than failing the link.
    return Json(nullptr);
  }
}

}  // namespace vellumly::workspace
