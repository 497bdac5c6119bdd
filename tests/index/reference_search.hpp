// The workspace search as it stood before the prefilter and the parallel matcher: the yardstick
// the differential test holds today's answers against. Kept whole on purpose, changed only where
// the rule changed (the typo-tolerant budget pays once for each distinct word); it reads every
// file, lower-cases all of it and runs the typo-tolerant phase on one thread.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "common/utf8.hpp"
#include "index/workspace_search.hpp"
#include "common/file_io.hpp"

namespace vellumly::index::reference {

using index::FuzzyWord;
using index::kComparisonBudget;
using index::kMaxFuzzyHits;
using index::kMinFuzzyWordChars;
using index::kSearchThreads;
using index::kSnippetContext;
using index::SearchHit;

// How far ahead of the merge in walk order its readers may go (files).
inline constexpr std::size_t kSearchWindow = 4096;

// Carries one search: prepare_search fills in the query and its words, and the match functions add
// hits and spend the budget. Words are appended, so each search needs a fresh one. It has no lock;
// worker threads read only query, and the thread that called fuzzy_search_dir does the rest.
struct SearchContext {
  std::vector<SearchHit> results;
  std::string query;
  // Query words shorter than kMinFuzzyWordChars; they must occur unaltered, anywhere in the
  // lower-cased text.
  std::vector<std::string> literal_words;
  std::vector<FuzzyWord> fuzzy_words;
  std::uint64_t comparisons = 0;
  std::uint64_t fuzzy_hits = 0;
  std::uint64_t budget = kComparisonBudget;
  // Each lower-cased text word is paid for once per query word, however often it recurs.
  std::set<std::pair<std::size_t, std::string>> compared;
};


namespace detail {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// The root locale's case mapping, made once (it is safe to share between threads).
inline const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
  }();
  return map.get();
}

}  // namespace detail
using namespace detail;

// Works on UTF-8 directly: search lower-cases every file it reads, and a detour through UTF-16
// would double that cost.
inline std::string to_lower_full(std::string_view text) {
  if (text.empty()) return {};
  // Most notes are plain ASCII: lower-case those without the Unicode machinery.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
  }
  // Lower-casing can lengthen text: İ takes two bytes and its lower-case form three. The 16 spare
  // bytes absorb some of this without a second pass.
  std::string out(text.size() + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                   static_cast<int32_t>(text.size()), &status);
  // On overflow ICU returns the length it needs, so the second call fits exactly. The status must
  // be cleared first, because ICU calls do nothing when handed a failure code.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), '\0');
    status = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(root_case_map(), out.data(), n, text.data(), static_cast<int32_t>(text.size()), &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(n));
  return out;
}



namespace detail {

// The UTF-8 length of one character's full lower-case mapping.
inline std::size_t lowered_length(UChar32 c) {
  if (c < 0x80) return 1;
  if (!u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_LOWERCASED)) return static_cast<std::size_t>(U8_LENGTH(c));
  UChar in[2];
  int32_t in_len = 0;
  U16_APPEND_UNSAFE(in, in_len, c);
  UChar out[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(out, 8, in, in_len, "", &status);
  if (U_FAILURE(status)) return static_cast<std::size_t>(U8_LENGTH(c));
  std::size_t bytes = 0;
  // One character may map to several: İ becomes i and a combining dot, 1 + 2 = 3 bytes. Capital
  // sigma has two lower-case forms depending on its place in a word, but both take two bytes, so
  // mapping it alone still gives the right length.
  for (int32_t i = 0; i < n;) {
    UChar32 l;
    U16_NEXT(out, i, n, l);
    bytes += U8_LENGTH(l);
  }
  return bytes;
}

// UTF-8 continuation bytes look like 10xxxxxx. An index at or past the end counts as a start, so a
// cut there is allowed.
inline bool is_char_start(std::string_view t, std::size_t i) {
  return i >= t.size() || (static_cast<unsigned char>(t[i]) & 0xC0) != 0x80;
}

inline std::u32string decode(std::string_view s) {
  std::u32string out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
  return out;
}

// pos and bytes locate the word in the lower-cased text; chars counts code points, the unit of the
// edit limits.
struct TextWord {
  std::size_t pos;
  std::size_t bytes;
  std::size_t chars;
};

// Only Unicode white space separates words, so punctuation stays attached: "note, x" gives one
// word of five characters and one of a single character.
inline std::vector<TextWord> split_words(std::string_view lowered) {
  std::vector<TextWord> words;
  const auto* p = reinterpret_cast<const uint8_t*>(lowered.data());
  const auto n = static_cast<int32_t>(lowered.size());
  int32_t i = 0;
  bool in_word = false;
  TextWord cur{};
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space) {
      if (in_word) words.push_back(cur);
      in_word = false;
    } else {
      if (!in_word) cur = TextWord{static_cast<std::size_t>(start), 0, 0};
      in_word = true;
      cur.bytes = static_cast<std::size_t>(i) - cur.pos;
      ++cur.chars;
    }
  }
  if (in_word) words.push_back(cur);
  return words;
}

inline std::size_t diff(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

}  // namespace detail
using namespace detail;

// Returns false for an empty or all-blank query and leaves ctx untouched. After true there is at
// least one literal or fuzzy word, which match_typo_tolerant relies on when it takes the front
// literal word.
inline bool prepare_search(std::string_view query, SearchContext& ctx) {
  bool blank = true;
  {
    const auto* p = reinterpret_cast<const uint8_t*>(query.data());
    const auto n = static_cast<int32_t>(query.size());
    for (int32_t i = 0; i < n;) {
      UChar32 c;
      U8_NEXT(p, i, n, c);
      if (c < 0 || !u_isUWhiteSpace(c)) {
        blank = false;
        break;
      }
    }
  }
  if (blank) return false;
  // The query is not trimmed, so the exact phase also looks for its leading, inner and trailing
  // spaces.
  ctx.query = to_lower_full(query);
  for (const auto& w : split_words(ctx.query)) {
    std::string_view word = std::string_view(ctx.query).substr(w.pos, w.bytes);
    if (w.chars < kMinFuzzyWordChars) {
      ctx.literal_words.emplace_back(word);
    } else {
      ctx.fuzzy_words.push_back(FuzzyWord{decode(word), w.chars == kMinFuzzyWordChars ? 1u : 2u});
    }
  }
  return true;
}

// Edit distance by rows, where an insertion, a deletion, a substitution and a swap of two
// neighbours cost one each. Three rows are enough, since a swap looks back two. Lengths further
// apart than k need more than k edits, so such pairs are turned away before any row is built.
inline bool within_edit_distance(std::u32string_view a, std::u32string_view b, std::size_t k) {
  const std::size_t m = a.size();
  const std::size_t n = b.size();
  if (diff(m, n) > k) return false;
  std::vector<std::size_t> before(n + 1, 0), prev(n + 1), cur(n + 1);
  for (std::size_t j = 0; j <= n; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= m; ++i) {
    cur[0] = i;
    std::size_t least = cur[0];
    for (std::size_t j = 1; j <= n; ++j) {
      std::size_t v = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // For ntoe against note, at i = 3 and j = 3, "to" is "ot" reversed, so the cost is before[1]
      // + 1 = 0 + 1 = 1, where two substitutions would make 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) v = std::min(v, before[j - 2] + 1);
      cur[j] = v;
      least = std::min(least, v);
    }
    // Once a whole row exceeds k, no later one gets back under it. Swaps do not change that: a
    // deletion already holds this row to at most one above the row before it, so that row plus one
    // is over k as well.
    if (least > k) return false;
    std::swap(before, prev);
    std::swap(prev, cur);
  }
  return prev[n] <= k;
}

// Turns a byte offset in the lower-cased text into one in the original by adding up lowered
// lengths. In İx the lowered x is at 3; after İ the sum is 3, so the result is 2. An offset inside
// an expanded character moves on to the next one. Ill-formed bytes count 3, the length of U+FFFD.
inline std::size_t map_lowered_offset(std::string_view text, std::size_t q) {
  if (q == 0) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  std::size_t lowered = 0;
  int32_t i = 0;
  while (i < n) {
    if (lowered >= q) return static_cast<std::size_t>(i);
    UChar32 c;
    U8_NEXT(p, i, n, c);
    lowered += c < 0 ? 3 : lowered_length(c);
  }
  return text.size();
}

// p and n refer to the lower-cased text, while t is the original. The start cut moves back and the
// end cut forward to a character boundary, so the context may exceed kSnippetContext by a few
// bytes but splits no character. A side that is not cut gets no dots.
inline std::string make_snippet(std::string_view t, std::size_t p, std::size_t n) {
  const std::size_t b = map_lowered_offset(t, p);
  const std::size_t e = map_lowered_offset(t, p + n);
  std::size_t start = 0;
  bool lead = false;
  if (b > kSnippetContext) {
    for (std::size_t s = b - kSnippetContext; s >= 1; --s) {
      if (is_char_start(t, s)) {
        start = s;
        lead = true;
        break;
      }
    }
  }
  std::size_t end = t.size();
  bool trail = false;
  if (e + kSnippetContext < t.size()) {
    for (std::size_t s = e + kSnippetContext; s < t.size(); ++s) {
      if (is_char_start(t, s)) {
        end = s;
        trail = true;
        break;
      }
    }
  }
  std::string piece(t.substr(start, end - start));
  std::replace(piece.begin(), piece.end(), '\n', ' ');
  return (lead ? "..." : "") + piece + (trail ? "..." : "");
}

inline void match_typo_tolerant(const std::string& path, const std::string& name, std::string_view text,
                         const std::string& lowered, SearchContext& ctx) {
  // Both limits span all files, so the order of calls decides which files still get a turn.
  if (ctx.fuzzy_hits >= kMaxFuzzyHits || ctx.comparisons >= ctx.budget) return;
  for (const auto& lit : ctx.literal_words) {
    if (lowered.find(lit) == std::string::npos) return;
  }
  std::size_t anchor_pos = 0;
  std::size_t anchor_len = 0;
  if (ctx.fuzzy_words.empty()) {
    const std::string& first = ctx.literal_words.front();
    auto at = lowered.find(first);
    anchor_pos = at == std::string::npos ? 0 : at;
    anchor_len = first.size();
  } else {
    const auto words = split_words(lowered);
    bool first_term = true;
    for (std::size_t t = 0; t < ctx.fuzzy_words.size(); ++t) {
      const auto& fw = ctx.fuzzy_words[t];
      bool matched = false;
      for (const auto& w : words) {
        // Only a pair not seen before is charged, and that before the length check, so words of
        // hopeless length cost too. With a budget of 3 the fourth new pair gives 4 > 3 and drops
        // this file; comparisons then stays over the limit, and later files return at the top.
        if (ctx.compared.insert({t, lowered.substr(w.pos, w.bytes)}).second && ++ctx.comparisons > ctx.budget) return;
        if (diff(w.chars, fw.chars.size()) > fw.max_edits) continue;
        if (within_edit_distance(fw.chars, decode(std::string_view(lowered).substr(w.pos, w.bytes)), fw.max_edits)) {
          if (first_term) {
            anchor_pos = w.pos;
            anchor_len = w.bytes;
          }
          matched = true;
          break;
        }
      }
      // Each fuzzy query word needs a match, but two of them may share one text word.
      if (!matched) return;
      first_term = false;
    }
  }
  ctx.results.push_back({path, name, make_snippet(text, anchor_pos, anchor_len), true});
  ++ctx.fuzzy_hits;
}

// An exact hit ends the work on the file, so it neither spends budget nor counts toward
// kMaxFuzzyHits.
inline void match_file(const std::string& path, const std::string& name, std::string_view text, SearchContext& ctx) {
  const std::string lowered = to_lower_full(text);
  if (auto p = lowered.find(ctx.query); p != std::string::npos) {
    ctx.results.push_back({path, name, make_snippet(text, p, ctx.query.size()), false});
    return;
  }
  match_typo_tolerant(path, name, text, lowered, ctx);
}

namespace detail {

// The extension is compared with case, and a name whose only dot comes first, such as .md, is
// turned down.
inline bool searchable_name(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  return ext == "md" || ext == "txt";
}

inline std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Holds names as the file system gave them, because the file is opened by them; utf8_lossy is
// applied only when a file is passed on for reporting.
struct Candidate {
  std::string path;
  std::string name;
};

// The files to search, in walk order: depth first, each folder's entries in listing order.
inline void collect(const std::string& folder, std::vector<Candidate>& out, std::set<std::pair<dev_t, ino_t>>& visited) {
  // A folder that cannot be opened is left out and the walk goes on.
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, closedir);
  while (dirent* ent = readdir(dir)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    std::string path = join(folder, name);
    // A plain file needs no further look; folders and links are looked at through stat.
    if (ent->d_type == DT_REG) {
      if (searchable_name(name)) out.push_back({std::move(path), std::move(name)});
      continue;
    }
    struct stat st {};
    // stat follows links, and also settles entries whose type the file system did not report.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // Only folders are filtered here: a file such as .x.md is still searched.
      if (name[0] == '.' || name == "node_modules") continue;
      // Links to folders are followed; a folder reached twice (a link cycle) is searched once.
      if (!visited.insert({st.st_dev, st.st_ino}).second) continue;
      collect(path, out, visited);
      continue;
    }
    if (searchable_name(name)) out.push_back({std::move(path), std::move(name)});
  }
}

// What the parallel part finds out about one file.
struct Prepared {
  // Stays false when reading throws or the text is not valid UTF-8; the merge then skips the file.
  bool readable = false;
  bool exact = false;
  std::string snippet;  // of an exact match
  std::string text;     // kept only for the typo-tolerant phase
  std::string lowered;
};

inline Prepared prepare_file(const Candidate& c, const std::string& query) {
  Prepared p;
  try {
    p.text = common::read_whole_file(c.path);
  } catch (const std::exception&) {
    return p;
  }
  if (!common::is_valid_utf8(p.text)) return p;
  p.readable = true;
  p.lowered = to_lower_full(p.text);
  if (auto at = p.lowered.find(query); at != std::string::npos) {
    p.exact = true;
    p.snippet = make_snippet(p.text, at, query.size());
    p.text.clear();
    p.lowered.clear();
  }
  return p;
}

}  // namespace detail
using namespace detail;

// ctx must come from a prepare_search that returned true: an empty query would be found at offset
// 0 of every readable file.
inline void fuzzy_search_dir(const std::string& folder, SearchContext& ctx) {
  std::set<std::pair<dev_t, ino_t>> visited;
  struct stat st {};
  // Marks the root as visited, so a link back to it is not walked again.
  if (stat(folder.c_str(), &st) == 0) visited.insert({st.st_dev, st.st_ino});
  std::vector<Candidate> files;
  collect(folder, files, visited);

  // Reading, lower-casing and the exact phase run in parallel; the typo-tolerant phase runs here
  // in walk order, since its limits are counted across files in that order. Workers stay at
  // most kSearchWindow files ahead of this thread, which bounds the text held in memory.
  const std::size_t total = files.size();
  std::vector<Prepared> prepared(total);
  std::vector<char> ready(total, 0);
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t consumed = 0;
  std::size_t next = 0;
  bool stop = false;
  auto work = [&] {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(mutex);
        // At the start files 0 to 4095 may be taken, and 4096 waits until consumed is 1. The file
        // the merge waits for is always inside the window, so the two sides cannot block each
        // other.
        cv.wait(lock, [&] { return stop || next >= total || next < consumed + kSearchWindow; });
        if (stop || next >= total) return;
        i = next++;
      }
      Prepared p = prepare_file(files[i], ctx.query);
      {
        std::lock_guard lock(mutex);
        prepared[i] = std::move(p);
        ready[i] = 1;
      }
      // Workers and the merge wait on the same condition, so waking just one could wake the wrong
      // one.
      cv.notify_all();
    }
  };
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kSearchThreads);
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < std::min(threads, total); ++t) pool.emplace_back(work);
  for (std::size_t i = 0; i < total; ++i) {
    Prepared p;
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return ready[i] != 0; });
      p = std::move(prepared[i]);
      // Advanced before matching, so workers go on reading while this thread compares words.
      consumed = i + 1;
    }
    cv.notify_all();
    if (!p.readable) continue;
    const Candidate& c = files[i];
    if (p.exact) {
      ctx.results.push_back({common::utf8_lossy(c.path), common::utf8_lossy(c.name), std::move(p.snippet), false});
    } else {
      match_typo_tolerant(common::utf8_lossy(c.path), common::utf8_lossy(c.name), p.text, p.lowered, ctx);
    }
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  cv.notify_all();
  // The workers hold references to locals of this function, and destroying a thread that was not
  // joined ends the program.
  for (auto& t : pool) t.join();
}

}  // namespace vellumly::index::reference
