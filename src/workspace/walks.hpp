// Walks of a library folder for the palette, the indexers and wiki-link lookups. They run on the
// worker pool; links to folders are followed, and a link back into a folder the walk is already
// inside is passed over so every walk ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/command.hpp"

namespace vellumly::workspace {

struct WalkedFile {
  std::string path;  // the root as given, then the names walked, joined with "/" (raw bytes)
  std::string name;  // the file name (raw bytes)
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
