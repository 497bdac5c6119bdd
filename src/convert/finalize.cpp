/*
 * Turns a staged import into a note with its images beside it, or throws the import away. A save
 * takes the import out of the shared state, picks a name for each staged image, rewrites the links
 * in the text to those names, writes the note and only then moves the images. The names must be
 * settled before the write, because the note already holds the final links. Failures reported up
 * to that write put the import back; an image that fails to move later only lowers the count in
 * the reply.
 */
#include "convert/finalize.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "common/atomic_file.hpp"
#include "convert/constants.hpp"
#include "convert/errors.hpp"
#include "convert/files.hpp"
#include "convert/protocol.hpp"
#include "core/app.hpp"

namespace vellumly::convert {

namespace fs = std::filesystem;

namespace {

std::string placeholder_prefix(std::string_view token) { return "__ASSETS_" + std::string(token) + "__/"; }

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // An empty search text matches at every position, so the loop below would never end.
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

enum class FolderKind { Missing, Folder, Other };

FolderKind folder_kind(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return FolderKind::Missing;
  return S_ISDIR(st.st_mode) ? FolderKind::Folder : FolderKind::Other;
}

bool exists_no_follow(const fs::path& path) {
  struct stat st{};
  // An error other than ENOENT counts as existing, so a name that cannot be checked is treated as
  // taken. A dangling link is taken too.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Never replaces a file already in the image folder: an image whose name is taken gets the
// first free numbered name.
std::vector<std::pair<std::string, std::string>> plan_moves(const std::vector<std::string>& names,
                                                            const fs::path& folder, bool folder_exists) {
  std::vector<std::pair<std::string, std::string>> moves;
  std::set<std::string> planned;
  for (const auto& name : names) {
    std::string target = name;
    for (int n = 2; n < kImageNameAttempts; ++n) {
      // Names planned for earlier images count as well: once "a.png" has been given "a-2.png", a
      // staged "a-2.png" becomes "a-2-2.png".
      const bool taken = planned.contains(target) || (folder_exists && exists_no_follow(folder / target));
      if (!taken) break;
      target = numbered_name(name, n);
    }
    planned.insert(target);
    moves.emplace_back(name, target);
  }
  return moves;
}

// Takes the import out of the state: while it is out, a second save or a discard of it finds
// nothing.
std::optional<ImportEntry> take_import(ConvertState& state, const std::string& id) {
  return state.with([&](ConvertFields& f) -> std::optional<ImportEntry> {
    auto it = f.imports.find(id);
    if (it == f.imports.end()) return std::nullopt;
    ImportEntry taken = std::move(it->second);
    f.imports.erase(it);
    return taken;
  });
}

}  // namespace

std::optional<std::string> note_stem(std::string_view file_name) {
  if (file_name.empty() || file_name == "." || file_name == "..") return std::nullopt;
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(file_name);
  return std::string(file_name.substr(0, dot));
}

std::vector<std::string> next_staged_images(const ImportEntry& entry) {
  std::vector<std::string> out;
  for (const auto& name : entry.image_names) {
    // The name rule comes before the path is built, so a name that fails it never reaches the file
    // system.
    if (!validate_image_name(name)) continue;
    struct stat st{};
    if (::lstat((entry.staging_dir / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(name);
  }
  return out;
}

std::string numbered_name(std::string_view name, int n) {
  const std::size_t dot = name.rfind('.');
  const std::string suffix = "-" + std::to_string(n);
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + suffix;
  return std::string(name.substr(0, dot)) + suffix + std::string(name.substr(dot));
}

std::string rewrite_links(std::string content, std::string_view token, std::string_view folder_name,
                          const std::vector<std::pair<std::string, std::string>>& moves) {
  const std::string prefix = placeholder_prefix(token);
  for (const auto& [staged, target] : moves) {
    // With token "k7" and folder "My trip.assets", "](__ASSETS_k7__/a.png)" becomes "](<My
    // trip.assets/a-2.png>)" when "a-2.png" is the planned name. The angle brackets keep a path
    // with spaces one link target, and they also stop a rewritten link from matching the
    // placeholder search below.
    replace_all(content, "](" + prefix + staged + ")", "](<" + std::string(folder_name) + "/" + target + ">)");
  }
  const std::string needle = "](" + prefix;
  while (true) {
    const std::size_t at = content.find(needle);
    if (at == std::string::npos) break;
    const std::size_t close = content.find(')', at);
    // Without a ")" after this link no later one can be closed either, so the rest of the text
    // stays as it is.
    if (close == std::string::npos) break;
    // The link's own "![" — never one that opens an earlier link, which would take the text
    // between the two with it.
    std::size_t start = at;
    if (at > 0) {
      const std::size_t open = content.rfind("![", at - 1);
      if (open != std::string::npos && content.find("](", open) == at) start = open;
    }
    content.erase(start, close - start + 1);
  }
  return content;
}

core::Reply finalize_import(core::Call& call) {
  const auto id = call.arg<std::string>("importId");
  const auto dest_text = call.arg<std::string>("destPath");
  const auto content = call.arg<std::string>("content");
  auto& state = call.state<ConvertState>("state");

  auto entry = take_import(state, id);
  if (!entry) reject(ConvertError::failed("This import has expired; please try again."));
  // Until the note is written, a failure hands the import back so the user can retry or discard.
  auto fail = [&](const char* message) {
    state.with([&](ConvertFields& f) { f.imports.insert_or_assign(id, *entry); });
    // This throws, so the code after a check that calls fail can rely on the check having passed.
    reject(ConvertError::failed(message));
  };

  const fs::path dest(dest_text);
  // A relative destination would land wherever the program happens to run.
  if (dest_text.find('\0') != std::string::npos || !dest.is_absolute() || dest.relative_path().empty()) {
    fail("Invalid save location.");
  }
  const auto stem = note_stem(dest.filename().string());
  if (!stem) fail("Invalid file name.");
  const fs::path parent = dest.parent_path();
  const std::string folder_name = *stem + std::string(kAssetsSuffix);
  const fs::path folder = parent / folder_name;
  const FolderKind kind = folder_kind(folder);
  // Refused before the note is written, so nothing has been saved yet when the user sees this.
  if (kind == FolderKind::Other) fail("Could not create the image folder: a file or link with that name already exists.");

  const std::vector<std::string> names = next_staged_images(*entry);
  const auto moves = plan_moves(names, folder, kind == FolderKind::Folder);
  const std::string text = rewrite_links(content, entry->token, folder_name, moves);

  try {
    common::AtomicWriteOptions options;
    options.temp_prefix = kNoteTempPrefix;
    common::write_file_atomic(dest, text, options);
  } catch (const common::AtomicWriteError& e) {
    fail(e.stage() == common::AtomicStage::Finish ? "Could not save the note." : "Could not write the note.");
  }

  std::uint64_t moved = 0;
  if (!moves.empty()) {
    std::error_code ec;
    // The folder is looked at again because it may have changed since the names were planned. It
    // is created only now, so a failed note write leaves no empty image folder, and the second
    // check keeps images from going through a link of that name.
    const FolderKind now = folder_kind(folder);
    if (now == FolderKind::Missing) fs::create_directories(folder, ec);
    if (!ec && folder_kind(folder) == FolderKind::Folder) {
      for (const auto& [staged, target] : moves) {
        if (move_file(entry->staging_dir / staged, folder / target) == 0) ++moved;
      }
    }
  }
  // Without images this is 0 == 0 and the staging folder goes too. If an image could not be moved,
  // the folder stays, since it still holds that file.
  if (moved == moves.size()) remove_tree(entry->staging_dir);

  core::Json out = core::Json::object();
  out["assets_folder"] = folder_name;
  out["moved"] = moved;
  out["planned"] = static_cast<std::uint64_t>(moves.size());
  return out;
}

core::Reply discard_import(core::Call& call) {
  const auto id = call.arg<std::string>("importId");
  auto& state = call.state<ConvertState>("state");
  // Taking the entry first means a discard that arrives during a save finds nothing and cannot
  // delete the images being moved. An unknown id is answered like a successful discard.
  auto entry = take_import(state, id);
  if (entry) remove_tree(entry->staging_dir);
  return core::Json(nullptr);
}

}  // namespace vellumly::convert
