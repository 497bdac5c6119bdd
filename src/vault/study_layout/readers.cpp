/*
 * Walks a sync root for deck files and folds the review files of its devices into one map. Both
 * readers list folders with list_names and parse with parse_doc; content that does not parse is
 * skipped, while a folder that cannot be listed ends the call with an exception unless it is
 * simply absent. Results are sorted or ranked by name, so the order in which the system lists a
 * folder does not affect them. merged_state then looks up single cards in the merged map.
 */
#include "vault/study_layout/readers.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/file_io.hpp"
#include "common/utf8.hpp"
#include "vault/study_layout/layout.hpp"

namespace vellumly::study_layout {

namespace fs = std::filesystem;

namespace {

// Closes the folder also when list_names throws halfway; unique_ptr does not call it for the null
// of a failed opendir.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The names in a folder, without "." and "..". Throws common::OsError.
std::vector<std::string> list_names(const fs::path& dir) {
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle) throw common::OsError(errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // clearing it before each call tells the two apart.
    errno = 0;
    dirent* entry = ::readdir(handle.get());
    if (!entry) {
      if (errno != 0) throw common::OsError(errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The name is copied because the next readdir may overwrite the entry.
    names.emplace_back(name);
  }
  return names;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Checks just the two nearest folders: "Old/Studio/Quizzes/A.deck.json" counts,
// "Studio/Quizzes/old/A.deck.json" does not. The path includes the root, so a root itself named
// "Studio" can supply that part.
bool is_deck_file(const fs::path& path, const std::string& name) {
  if (name.size() < kDeckFileSuffix.size() || !ends_with(name, kDeckFileSuffix)) return false;
  const fs::path parent = path.parent_path();
  const std::string folder = parent.filename().native();
  if (folder != kQuizzesFolder && folder != kFlashcardsFolder) return false;
  return parent.parent_path().filename().native() == kStudioFolder;
}

}  // namespace

std::vector<DeckFileEntry> scan_deck_files(const fs::path& root) {
  struct stat st;
  // stat follows links, so the root may itself be a link to a folder; entries below it are
  // examined with lstat.
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  std::vector<DeckFileEntry> found;
  // Folders still to list, by their path relative to the root ("" for the root).
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    // Moved out before the pop, since the loop below pushes onto the same vector and a reference
    // into it would dangle.
    const std::string relative_dir = std::move(pending.back());
    pending.pop_back();
    const fs::path dir = relative_dir.empty() ? root : root / relative_dir;
    std::vector<std::string> names;
    try {
      names = list_names(dir);
    } catch (const common::OsError& e) {
      if (e.error_number() == ENOENT) continue;  // gone since it was listed
      throw;
    }
    for (const auto& name : names) {
      // This also keeps the walk out of ".study", so review files and answer logs are not
      // considered here.
      if (name.front() == '.' || !common::is_valid_utf8(name)) continue;
      const fs::path path = dir / name;
      const std::string relative = relative_dir.empty() ? name : relative_dir + "/" + name;
      struct stat entry;
      if (::lstat(path.c_str(), &entry) != 0) {
        if (errno == ENOENT) continue;
        throw common::OsError(errno);
      }
      // A link to a folder is not a directory to lstat, so the walk cannot run in circles through
      // links.
      if (S_ISDIR(entry.st_mode)) {
        pending.push_back(relative);
        continue;
      }
      if (!S_ISREG(entry.st_mode) || !is_deck_file(path, name)) continue;
      // "\" is a character of a Linux file name, so the relative path keeps it as it is.
      std::string text;
      try {
        text = common::read_whole_file(path.string());
      } catch (const common::UserError&) {
        continue;
      }
      // Any JSON value is accepted, not just an object; deck_id_of uses its fallback for the
      // others.
      auto document = parse_doc(text);
      if (!document) continue;
      found.push_back({relative, std::move(*document)});
    }
  }
  // Plain byte order: "A (2).deck.json" sorts before "A.deck.json", because a space is less than a
  // dot.
  std::sort(found.begin(), found.end(),
            [](const DeckFileEntry& a, const DeckFileEntry& b) { return a.relative < b.relative; });
  return found;
}

std::optional<std::string> review_source_name(std::string_view name) {
  static constexpr std::string_view kPrefix = "review.";
  static constexpr std::string_view kSuffix = ".json";
  static constexpr std::string_view kLegacy = "legacy";
  if (!common::is_valid_utf8(name)) return std::nullopt;
  if (name == "review.json") return std::string(kLegacy);
  // Prefix and suffix take 7 + 5 = 12 characters, so "review..json" with its empty device id is
  // refused, and the length computed for `device` below is at least 1.
  if (name.size() <= kPrefix.size() + kSuffix.size() || name.substr(0, kPrefix.size()) != kPrefix ||
      !ends_with(name, kSuffix)) {
    return std::nullopt;
  }
  std::string_view device = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // "review.legacy.json" would otherwise share its identity with "review.json".
  if (device == kLegacy) return std::nullopt;
  return std::string(device);
}

MergedReviews merge_review_files(const fs::path& root) {
  const fs::path folder = root / kStudyFolder;
  std::vector<std::string> names;
  try {
    names = list_names(folder);
  } catch (const common::OsError& e) {
    // A root without a study folder has no reviews yet, which is not an error.
    if (e.error_number() == ENOENT) return {};
    throw;
  }
  std::vector<std::pair<std::string, std::string>> files;  // source name, content
  for (const auto& name : names) {
    auto source = review_source_name(name);
    if (!source) continue;
    const fs::path path = folder / name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      throw common::OsError(errno);
    }
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    try {
      files.emplace_back(std::move(*source), common::read_whole_file(path.string()));
    } catch (const common::OsError& e) {
      if (e.error_number() == ENOENT) continue;
      throw;
    }
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Ties go to the file whose comparison key ("" for the legacy file) is larger.
  std::vector<std::string_view> keys;
  // The keys are views into the strings held by `files`, so that vector must not be changed or
  // re-sorted from here on.
  for (const auto& file : files) keys.push_back(file.first == "legacy" ? std::string_view() : std::string_view(file.first));
  std::vector<std::string_view> ordered = keys;
  std::sort(ordered.begin(), ordered.end());

  MergedReviews merged;
  for (std::size_t f = 0; f < files.size(); ++f) {
    auto parsed = parse_doc(files[f].second);
    if (!parsed || !parsed->is_object()) continue;
    // The rank is the key's position in sorted order. Sources "aa", "legacy", "zz" have the keys
    // "aa", "", "zz" and so the ranks 1, 0, 2: the legacy file loses every tie.
    const std::size_t rank =
        static_cast<std::size_t>(std::lower_bound(ordered.begin(), ordered.end(), keys[f]) - ordered.begin());
    for (auto& [deck_key, cards] : parsed->items()) {
      if (!cards.is_object()) continue;
      auto& deck = merged[deck_key];
      for (auto& [card_id, state] : cards.items()) {
        // A state without a numeric "reviewedAt" counts as 0: it is kept when it is the card's
        // only one, and gives way to any positive time.
        double r = 0;
        if (state.is_object()) {
          auto it = state.find("reviewedAt");
          if (it != state.end() && it->is_number()) r = it->get<double>();
        }
        // With 1000 from "aa" and 1000 from "zz" the state from "zz" stays, by rank; 1001 from
        // "aa" would win by time. States are moved out of `parsed`, which is not used again after
        // this loop.
        auto existing = deck.find(card_id);
        if (existing == deck.end()) {
          deck.emplace(card_id, MergedState{std::move(state), r, rank});
        } else if (r > existing->second.reviewed_at ||
                   (r == existing->second.reviewed_at && rank > existing->second.source_rank)) {
          existing->second = MergedState{std::move(state), r, rank};
        }
      }
    }
  }
  return merged;
}

// The pointer leads into `merged` and is valid only while that map lives and the entry stays in
// it. An unknown deck and an unknown card both give nullptr.
const Doc* merged_state(const MergedReviews& merged, std::string_view deck_key, std::string_view card_id) {
  auto deck = merged.find(deck_key);
  if (deck == merged.end()) return nullptr;
  auto card = deck->second.find(card_id);
  return card == deck->second.end() ? nullptr : &card->second.state;
}

}  // namespace vellumly::study_layout
