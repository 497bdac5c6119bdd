/*
 * Builds the paths, JSON documents and writes for the study files below a sync root, holding no
 * state between calls. study_file_path names both per-device files: the review file is read,
 * changed and replaced whole, while the answer log is only appended to. For a deck,
 * choose_deck_file_path picks a path and build_deck_json makes the content; writing the one to the
 * other is left to the caller. write_review_state takes no lock between its read and its replace,
 * so calls for one device must not overlap, or the later replace drops the earlier card.
 */
#include "vault/study_layout/layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/file_io.hpp"
#include "common/unicode.hpp"
#include "vault/state_file.hpp"

namespace vellumly::study_layout {

namespace fs = std::filesystem;

// Kind "review", device "ab12" and extension "json" give ".study/review.ab12.json" below the root;
// review_source_name takes such a name apart again, so the two must change together.
fs::path study_file_path(const fs::path& root, std::string_view kind, std::string_view device_id,
                         std::string_view extension) {
  std::string name;
  name.append(kind).append(".").append(device_id).append(".").append(extension);
  return root / kStudyFolder / name;
}

namespace {

// A path's components with repeated and trailing separators and "." left out.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string& text = part.native();
    // A trailing separator shows up as an empty component: "/a//b/./c/" gives "/", "a", "b", "c".
    // A "." in first place stays, and ".." is not resolved, so "./a" and "a" count as different
    // paths.
    if (text.empty() || (text == "." && !out.empty())) continue;
    out.push_back(text);
  }
  return out;
}

// Whole components are compared, not characters, so "/data/note" is no root of "/data/notes/x". An
// empty root has no components and matches any path.
bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& root) {
  if (root.size() > path.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (path[i] != root[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> root_for_path(const std::vector<fs::path>& roots, const fs::path& path) {
  const auto parts = components(path);
  std::optional<fs::path> best;
  std::size_t best_depth = 0;
  for (const auto& root : roots) {
    const auto root_parts = components(root);
    if (!starts_with(parts, root_parts)) continue;
    // For "/a/b/c" the root "/a/b" (3 components, "/" included) beats "/a" (2). The root is
    // returned in the caller's spelling, not rebuilt from its components.
    if (!best || root_parts.size() >= best_depth) {
      best = root;
      best_depth = root_parts.size();
    }
  }
  return best;
}

// Works in three passes whose order matters: replaced characters become spaces that the second
// pass folds, and dropping dots can bare a space for the last trim. ".. Unit 1: Intro?" becomes
// ".. Unit 1  Intro ", then ".. Unit 1 Intro", then "Unit 1 Intro".
std::string deck_base_name(std::string_view title) {
  // Characters no file name on the user's other devices may hold become spaces.
  std::string cleaned;
  cleaned.reserve(title.size());
  for (std::size_t i = 0; i < title.size(); ++i) {
    // Unsigned, because as a signed char every byte from 0x80 up would compare below 0x20 and
    // non-ASCII letters would turn into spaces.
    const unsigned char c = static_cast<unsigned char>(title[i]);
    // U+0080 to U+009F are the UTF-8 pairs C2 80 to C2 9F. Both bytes are consumed for one space;
    // other pairs such as C2 A9 pass through unchanged.
    const bool c1_control =
        c == 0xC2 && i + 1 < title.size() && static_cast<unsigned char>(title[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(title[i + 1]) <= 0x9F;
    if (c1_control) {
      cleaned.push_back(' ');
      ++i;
      continue;
    }
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        cleaned.push_back(' ');
        break;
      default:
        cleaned.push_back(c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c));
    }
  }
  // White space runs become one space, none at either end.
  std::string joined;
  const auto* p = reinterpret_cast<const unsigned char*>(cleaned.data());
  const auto* end = p + cleaned.size();
  bool pending_space = false;
  while (p < end) {
    if (std::size_t n = common::unicode_whitespace_bytes(p, end)) {
      // The space is only noted here and written before the next other byte, so a run at the end
      // leaves nothing behind, and one at the start is not even noted.
      pending_space = !joined.empty();
      p += n;
      continue;
    }
    if (pending_space) joined.push_back(' ');
    pending_space = false;
    joined.push_back(static_cast<char>(*p++));
  }
  // A file name that begins with a dot would be passed over by scan_deck_files as hidden.
  std::string_view view = joined;
  while (!view.empty() && view.front() == '.') view.remove_prefix(1);
  while (!view.empty() && view.back() == '.') view.remove_suffix(1);
  view = common::trim_unicode_whitespace(view);
  return view.empty() ? std::string(kDefaultDeckBaseName) : std::string(view);
}

std::string_view file_deck_type(std::string_view type) { return type == kMcq ? kMcq : kFlashcard; }

// The folder and suffix constants are the ones is_deck_file tests, which lets the scan find the
// file again. Type "mcq" and title "Cells: a/b" try "Cells a b.deck.json" in "Quizzes", then
// "Cells a b (2).deck.json".
DeckFilePath choose_deck_file_path(const fs::path& root, std::string_view deck_type, std::string_view title) {
  const std::string_view folder = deck_type == kMcq ? kQuizzesFolder : kFlashcardsFolder;
  const std::string base = deck_base_name(title);
  const fs::path dir = root / kVellumlyFolder / kStudioFolder / folder;
  for (int n = 1; n <= kMaxDeckNameCandidates; ++n) {
    std::string name = base;
    if (n > 1) name += " (" + std::to_string(n) + ")";
    name += kDeckFileSuffix;
    const fs::path candidate = dir / name;
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0) {
      std::string relative;
      relative.append(kVellumlyFolder).append("/").append(kStudioFolder).append("/").append(folder).append("/");
      relative += name;
      return {candidate, relative};
    }
  }
  throw common::UserError(std::string(kNoFreeDeckName) + base);
}

Doc choices_member(const std::optional<std::string>& stored) {
  if (!stored) return nullptr;
  auto parsed = parse_doc(*stored);
  if (!parsed || !parsed->is_array()) return nullptr;
  Doc out = Doc::array();
  // Elements that are not strings are blanked rather than dropped, so every choice keeps its
  // position: ["a",2,"c"] becomes ["a","","c"].
  for (const auto& item : *parsed) out.push_back(item.is_string() ? item : Doc(""));
  return out;
}

Doc build_deck_json(std::string_view deck_id, std::string_view title, std::string_view deck_type,
                    const std::vector<DeckCard>& cards) {
  Doc list = Doc::array();
  // Cards keep the caller's order, as only object members are sorted; no cards give an empty
  // array.
  for (const auto& card : cards) {
    list.push_back({{"answer", card.answer},
                    {"cardType", file_deck_type(card.card_type)},
                    {"choices", choices_member(card.choices)},
                    {"id", card.id},
                    {"prompt", card.prompt},
                    {"sourceExcerpt", card.source_excerpt}});
  }
  return {{"cards", std::move(list)},
          {"deckId", deck_id},
          {"deckType", file_deck_type(deck_type)},
          {"schema", 1},
          {"title", title}};
}

std::string deck_id_of(const Doc& document, std::string_view fallback) {
  if (document.is_object()) {
    auto it = document.find("deckId");
    if (it != document.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::string(fallback);
}

// merge_review_files compares "reviewedAt" across devices to choose a card's state. A missing last
// result is written as null, so the member is always there.
Doc review_state_json(std::int64_t box, std::int64_t due_at_ms, std::int64_t consecutive_correct,
                      const std::optional<std::string>& last_result, std::int64_t reviewed_at_ms) {
  return {{"box", box},
          {"consecutiveCorrect", consecutive_correct},
          {"dueAt", due_at_ms},
          {"lastResult", last_result ? Doc(*last_result) : Doc(nullptr)},
          {"reviewedAt", reviewed_at_ms}};
}

std::int64_t seconds_to_ms(std::int64_t seconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Tested before multiplying, because signed overflow is undefined. 9223372036854775 seconds is
  // the largest value that still fits after the multiplication.
  if (seconds > kMax / 1000) return kMax;
  if (seconds < kMin / 1000) return kMin;
  return seconds * 1000;
}

std::int64_t ms_to_seconds(std::int64_t ms) {
  std::int64_t q = ms / 1000;
  // Division truncates toward zero, so a negative remainder needs one step down: -1500 gives -1
  // with remainder -500, hence -2, while -2000 has no remainder and stays -2.
  return (ms % 1000 < 0) ? q - 1 : q;
}

void write_state_json(const fs::path& path, const Doc& value) { state_file::write_state_file(path, compact(value)); }

void write_review_state(const fs::path& root, std::string_view device_id, std::string_view deck_key,
                        std::string_view card_id, const Doc& state) {
  const fs::path path = study_file_path(root, "review", device_id, "json");
  Doc file = Doc::object();
  try {
    auto parsed = parse_doc(common::read_whole_file(path.string()));
    if (parsed && parsed->is_object()) file = std::move(*parsed);
  } catch (const common::OsError& e) {
    // Only a file that does not exist yet counts as empty. Going on after another read error would
    // replace the device's whole review history with a single card.
    if (e.error_number() != ENOENT) throw;
  }
  auto deck = file.find(deck_key);
  if (deck == file.end()) deck = file.emplace(std::string(deck_key), Doc::object()).first;
  // Replaces this card's earlier state as a whole; the other cards and decks read from the file
  // are written back with it.
  if (deck->is_object()) (*deck)[std::string(card_id)] = state;
  write_state_json(path, file);
}

void append_review_event(const fs::path& root, std::string_view device_id, std::string_view deck_id,
                         std::string_view card_id, std::string_view result, std::int64_t answered_at_ms) {
  const fs::path path = study_file_path(root, "events", device_id, "ndjson");
  // compact escapes control characters, so a line feed inside an id cannot split the record, and
  // one event stays one line.
  std::string line = compact(Doc{{"answeredAt", answered_at_ms}, {"card", card_id}, {"deck", deck_id}, {"result", result}});
  line.push_back('\n');
  std::error_code ec;
  // The log does not go through write_state_file, and open with O_CREAT makes no folders, so the
  // parent is created here.
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw common::OsError(ec.value());

  // O_APPEND puts each write at the current end of the file; read access is needed for the look at
  // the last byte below.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw common::OsError(errno);
  // Closes the descriptor on every way out, the throws below included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) throw common::OsError(errno);
  if (st.st_size > 0) {
    char last = '\n';
    ssize_t n;
    do {
      n = ::pread(fd, &last, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw common::OsError(errno);
    // If an earlier append stopped at {"answ, that fragment becomes a line of its own and the new
    // event still parses.
    if (n == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  // One write call per answer, so two lines never interleave.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw common::OsError(errno);
    }
    // Without this a write that takes nothing would keep the loop running forever.
    if (n == 0) throw common::OsError(EIO, "failed to write whole buffer");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace vellumly::study_layout
