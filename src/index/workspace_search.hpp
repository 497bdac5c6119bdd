// Workspace text search: for each Markdown or text file below a folder, at most one row — exact
// when the whole query occurs in the file regardless of case, otherwise typo-tolerant when every
// query word is found, long words allowing one or two typing errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellumly::index {

// Per search: typo-tolerant rows, and word comparisons of the typo-tolerant phase. A comparison
// is one distinct lower-cased word against one query word; its repeats cost nothing.
inline constexpr std::uint64_t kMaxFuzzyHits = 200;
inline constexpr std::uint64_t kComparisonBudget = 2'000'000;
// Query words shorter than this must occur literally.
inline constexpr std::size_t kMinFuzzyWordChars = 4;
// How many threads read and decide files side by side (as many as ripgrep starts at most).
inline constexpr std::size_t kSearchThreads = 12;
// Bytes of context on each side of a match in a snippet.
inline constexpr std::size_t kSnippetContext = 30;
// Searches remember, for each file they walk, its distinct words, keyed by the
// file's path and its device, inode, size, modification and status-change times. A later search
// decides a file whose stat still agrees from its words alone, and reads only the files that may
// give a row. A file whose times fall within this window before it was read is not remembered
// for sure (it may change again within the file system's clock tick): it is read every time until
// it is older, as git treats a racily clean file.
inline constexpr std::int64_t kSearchMemoryRacyWindowNs = 2'000'000'000;
// Threads that learn, once a search has its answer, the files it did not know.
inline constexpr std::size_t kSearchMemoryLearners = 2;
// Past this many words held for all files (with repeats across files), the memory starts over.
inline constexpr std::size_t kSearchMemoryMaxWordRefs = std::size_t{32} << 20;

struct SearchHit {
  std::string path;
  std::string name;
  std::string snippet;
  bool fuzzy = false;
};

struct FuzzyWord {
  std::u32string chars;
  std::size_t max_edits = 1;
};

// The words one search's typo-tolerant phase has compared, each with the query word it was
// compared to: a word the library holds many times costs the budget once, so the budget bounds
// the library's vocabulary rather than its length. Held as 64-bit digests of the lower-cased word,
// for files matched one at a time (match_file); a folder's search keeps them in a table its
// readers share instead.
class ComparedWords {
 public:
  // Whether the digest is new (and now held).
  bool insert(std::uint64_t key);
  std::size_t size() const { return used_; }

 private:
  void grow();
  std::vector<std::uint64_t> slots_;
  std::size_t used_ = 0;
};

struct SearchContext {
  std::vector<SearchHit> results;
  std::string query;  // lower-cased, as typed
  std::vector<std::string> literal_words;
  std::vector<FuzzyWord> fuzzy_words;
  std::uint64_t comparisons = 0;
  std::uint64_t fuzzy_hits = 0;
  std::uint64_t budget = kComparisonBudget;
  ComparedWords compared;
  // The budget ran out while a file could still have given a typo-tolerant row: the phase's rows
  // may be incomplete (exact rows never are).
  bool typo_stopped_early = false;
  // Files the walk found that were decided from the memory of earlier searches, without reading.
  std::size_t files_from_memory = 0;
  // The folder's own watch vouched for what the memory holds: no walk, no stat of every file.
  bool answered_from_index = false;
};

// Forgets every file that earlier searches remembered (the folders' watches stay).
void forget_search_memory();
// Waits until the files earlier searches did not know have been learnt.
void settle_search_memory();
// For tests: the racy window in nanoseconds (kSearchMemoryRacyWindowNs unless changed).
void set_search_memory_racy_window(std::int64_t ns);
// For tests: readers leave the typo-tolerant phase of every other file in walk order to the
// merge, as they do for the files after they guess the row cap reached, so that the merge claims
// those files' pairs itself in the joined logs, among pairs that later files logged.
void set_search_readers_leave_typo_phase(bool leave);

// The context for a query; none when the query is only white space.
bool prepare_search(std::string_view query, SearchContext& ctx);

// Whether the optimal-string-alignment distance of a and b is at most `limit`.
bool within_edit_distance(std::u32string_view a, std::u32string_view b, std::size_t limit);

// The byte offset in `text` that corresponds to `lowered_offset` in to_lower_full(text).
std::size_t map_lowered_offset(std::string_view text, std::size_t lowered_offset);

// The text around a match given in lowered byte positions, with "..." where text is left out.
std::string make_snippet(std::string_view text, std::size_t start, std::size_t length);

// Matches one file's text and appends its row, if any; text that is not UTF-8 gives none.
void match_file(const std::string& path, const std::string& name, std::string_view text, SearchContext& ctx);

// Walks the folder as every library walk does (links to folders followed, each folder once,
// hidden and dependency folders passed over) and matches every ".md" and ".txt" file, hidden
// ones included. Never fails: what cannot be read is skipped. Files are read and matched on
// parallel readers; their rows and the phase's counters are taken in walk order once every file
// is decided.
void fuzzy_search_dir(const std::string& folder, SearchContext& ctx);

}  // namespace vellumly::index
