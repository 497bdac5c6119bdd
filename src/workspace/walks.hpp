// Walks of a library folder for the palette, the indexers and wiki-link lookups. They run on the
// worker pool; links to folders are followed, and a link back into a folder the walk is already
// inside is passed over so every walk ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/command.hpp"

namespace vellumly::workspace {

struct WalkedFile {
  std::string path;  // the root as given, then the names walked, joined with "/" (raw bytes)
  std::string name;  // the file name (raw bytes)
};

using FolderId = std::pair<dev_t, ino_t>;

// How one walk of a folder tree goes. Every walk enters the same folders
// (common::skipped_library_folder), follows links to folders and lists each folder once.
struct TreeWalk {
  std::function<bool(std::string_view name)> accept = [](std::string_view) { return false; };
  bool hidden_files = false;  // files whose names begin with a dot are listed too
  // Temporary files an interrupted save left beside the notes are removed as their folder is
  // listed.
  bool remove_stale_temp = false;
};

// Appends the accepted files below `folder`, depth first in listing order (a folder's entries as
// listed, each subfolder walked where it is listed). A folder already in `visited` (reached
// again through a link) is passed over, and then the walk answers false. What cannot be listed
// contributes nothing.
bool walk_tree(const std::string& folder, const TreeWalk& how, std::vector<WalkedFile>& out, std::set<FolderId>& visited);

// One walk_tree from `root`, with a fresh set of visited folders.
std::vector<WalkedFile> walk_tree_in_order(const std::string& root, const TreeWalk& how);

// The same files in the same order, the root's subfolders walked on up to `threads` threads side
// by side: a large library's walk is a good part of a search that finds nothing.
std::vector<WalkedFile> walk_tree_side_by_side(const std::string& root, const TreeWalk& how, std::size_t threads);

// That walk in parts, for callers that use each part's files while other parts are still being
// walked: a part is a run of the root's own files or the subtree of one of its folders, in the
// root's listing order. Parts are walked on any threads, each once; their files, part after part,
// are walk_tree_in_order's unless a folder was reached twice (through a link), which `agrees`
// tells once every part is walked.
class TreeWalkParts {
 public:
  TreeWalkParts(const std::string& root, const TreeWalk& how);
  TreeWalkParts(const TreeWalkParts&) = delete;
  TreeWalkParts& operator=(const TreeWalkParts&) = delete;

  std::size_t size() const { return parts_.size(); }
  // Walks part `i`; never fails (what cannot be walked makes `agrees` false).
  void walk(std::size_t i);
  // Part `i`'s files, once it is walked.
  std::vector<WalkedFile>& files(std::size_t i) { return parts_[i].files; }
  bool agrees() const;

 private:
  struct Part {
    std::vector<WalkedFile> files;
    std::string folder;  // empty for a run of the root's files
    std::set<FolderId> visited;
    bool once = true;
  };
  const TreeWalk& how_;
  std::optional<FolderId> root_id_;
  std::vector<Part> parts_;
};

// Which file names a walk accepts.
enum class WalkKind { Markdown, Palette };
bool accepts_extension(WalkKind kind, std::string_view name);

// Every accepted file under `root`, depth first in listing order. Never fails: what cannot be
// listed contributes nothing.
std::vector<WalkedFile> walk_files(const std::string& root, WalkKind kind);

struct NoteHash {
  std::string path;
  std::string content_sha;
  std::uint64_t modified_ms = 0;
};
struct NoteListing {
  std::vector<NoteHash> entries;
  std::vector<std::string> skipped;
};
NoteListing hash_markdown_files(const std::string& root);

// What `find_doc_by_name` looks for: trimmed, lower-cased, without one ".md"/".markdown".
std::string stem_needle(std::string_view name);
// The first note whose lower-cased stem equals `needle`: a folder's own notes before those of
// its subfolders, subfolders in listing order.
std::optional<std::string> find_markdown_by_stem(const std::string& folder, const std::string& needle);

core::Reply list_palette_files(core::Call& call);
core::Reply list_markdown_meta(core::Call& call);
core::Reply list_markdown_hashes(core::Call& call);
core::Reply list_markdown_listing(core::Call& call);
core::Reply read_workspace_markdown(core::Call& call);
core::Reply find_doc_by_name(core::Call& call);

}  // namespace vellumly::workspace
