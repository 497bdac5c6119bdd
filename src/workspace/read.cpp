/*
 * Answers the read-only commands: file contents as text, JSON rows or bytes, folder listings, and
 * an existence test. A NUL in a path is dealt with before the path reaches a system call, and
 * failures of the read helpers become CommandError or, in the batch read, a missing row. Text is
 * either checked or repaired: read_file and read_markdown_files refuse invalid UTF-8,
 * read_markdown_file replaces it. Listings are collected and sorted by list_dir before they become
 * JSON.
 */
#include "workspace/read.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>

#include "common/file_io.hpp"
#include "common/utf8.hpp"
#include "workspace/constants.hpp"
#include "workspace/paths.hpp"

namespace vellumly::workspace {

namespace {

using common::OsError;
using common::read_whole_file;
using common::read_whole_file_bytes;
using common::modified_ms;
using core::CommandError;
using core::Json;

void refuse_nul(std::string_view path) {
  // A NUL would silently cut the path short at the system call.
  if (has_nul(path)) throw CommandError(std::string(kInvalidPath));
}

std::string read_text_strict(const std::string& path) {
  std::string bytes = read_whole_file(path);
  if (!common::is_valid_utf8(bytes)) throw std::runtime_error(std::string(common::kInvalidUtf8));
  return bytes;
}

Json entry_json(const DirEntry& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["path"] = e.path;
  j["is_dir"] = e.is_dir;
  j["mtime_ms"] = e.mtime_ms;
  return j;
}

}  // namespace

void sort_dir_entries(std::vector<DirEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) {
    // Folders come first; names are then compared bytewise, so "Z" sorts before "a".
    if (a.is_dir != b.is_dir) return a.is_dir;
    // char_traits<char> compares as unsigned bytes.
    return a.name < b.name;
  });
}

std::vector<DirEntry> list_dir(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) throw OsError(errno);
  std::vector<DirEntry> out;
  while (const dirent* ent = ::readdir(dir.get())) {
    std::string_view raw = ent->d_name;
    // Skips hidden entries, and with them "." and "..".
    if (raw.empty() || raw.front() == '.') continue;
    // Built from the raw name for the calls below, because the lossy text in e.path may no longer
    // name the file on disk.
    const std::string full = join_listing_path(path, raw);
    DirEntry e;
    e.name = common::utf8_lossy(raw);
    e.path = common::utf8_lossy(full);
    struct stat st;
    // stat follows links, so a link to a folder lists as a folder, while a broken link does not.
    e.is_dir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // lstat reads a link's own time; an entry that vanished since readdir is still listed, with
    // mtime_ms left as initialised.
    if (::lstat(full.c_str(), &st) == 0) e.mtime_ms = modified_ms(st);
    out.push_back(std::move(e));
  }
  sort_dir_entries(out);
  return out;
}

// Case is ignored: "A.PNG" gets 1 GiB, while "a.pdf" or a name without an extension gets 300 MiB.
std::uint64_t preview_limit(std::string_view file_name) {
  static constexpr std::array<std::string_view, 13> kKnown = {"md",  "mdx", "markdown", "txt",  "png", "jpg", "jpeg",
                                                              "gif", "svg", "bmp",      "webp", "htm", "html"};
  auto ext = file_extension(file_name);
  if (ext) {
    for (auto known : kKnown) {
      if (ascii_iequals(*ext, known)) return kPreviewLimitKnown;
    }
  }
  return kPreviewLimitOther;
}

// "/a/b/./" gives "b"; a path ending in ".." has no name of its own and gives an empty string, as
// "/" does.
std::string last_component(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      auto part = path.substr(start, i - start);
      if (!part.empty() && part != ".") last = part;
      start = i + 1;
    }
  }
  if (last == "..") return {};
  return common::utf8_lossy(last);
}

core::Reply read_file(core::Call& call) {
  auto path = call.arg<std::string>("path");
  refuse_nul(path);
  try {
    return Json(read_text_strict(path));
  } catch (const std::runtime_error& e) {
    throw CommandError(std::string(e.what()));
  }
}

core::Reply read_markdown_file(core::Call& call) {
  auto path = call.arg<std::string>("path");
  refuse_nul(path);
  try {
    Json out = Json::object();
    out["content"] = common::utf8_lossy(read_whole_file(path));
    return out;
  } catch (const OsError& e) {
    throw CommandError(std::string(e.what()));
  }
}

core::Reply read_markdown_files(core::Call& call) {
  auto paths = call.arg<std::vector<std::string>>("paths");
  // Rows keep the order of paths but may be fewer, so a caller must match them by "path" and not
  // by index.
  Json rows = Json::array();
  for (const auto& path : paths) {
    if (has_nul(path)) continue;
    try {
      std::string content = read_text_strict(path);
      Json row = Json::object();
      row["path"] = path;
      row["name"] = last_component(path);
      row["content"] = std::move(content);
      rows.push_back(std::move(row));
    } catch (const std::runtime_error&) {
      // An unreadable note is simply not part of the answer.
    }
  }
  return rows;
}

core::Reply read_file_binary(core::Call& call) {
  auto path = call.arg<std::string>("path");
  refuse_nul(path);
  struct stat st;
  // lstat sees a link as a link; stat would report its target, and the regular-file test below
  // would let it through.
  if (::lstat(path.c_str(), &st) != 0) throw CommandError(std::string(OsError(errno).what()));
  // Links are refused so a preview never reaches past what the user picked; pipes and devices
  // have no size to judge and could block or stream without end.
  if (!S_ISREG(st.st_mode)) throw CommandError(std::string(kCannotPreview));
  // Judged before reading, so an oversized file is refused without being loaded: 400 MiB passes as
  // .png but not as .pdf.
  if (static_cast<std::uint64_t>(st.st_size) > preview_limit(last_component(path))) {
    throw CommandError(std::string(kTooLargeToPreview));
  }
  try {
    return core::Bytes{read_whole_file_bytes(path)};
  } catch (const OsError& e) {
    throw CommandError(std::string(e.what()));
  }
}

core::Reply read_dir(core::Call& call) {
  auto path = call.arg<std::string>("path");
  refuse_nul(path);
  try {
    Json out = Json::array();
    for (const auto& e : list_dir(path)) out.push_back(entry_json(e));
    return out;
  } catch (const OsError& e) {
    throw CommandError(std::string(e.what()));
  }
}

core::Reply path_exists(core::Call& call) {
  auto path = call.arg<std::string>("path");
  struct stat st;
  // A NUL, a broken link or a parent folder that may not be searched all answer false instead of
  // failing.
  return Json(!has_nul(path) && ::stat(path.c_str(), &st) == 0);
}

}  // namespace vellumly::workspace
