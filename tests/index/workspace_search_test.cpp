#include "index/workspace_search.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <tuple>
#include <set>

#include "support/temp_home.hpp"

namespace vellumly::index {
namespace {

namespace fs = std::filesystem;

std::u32string u32(std::string_view s) {
  std::u32string out;
  for (char c : s) out.push_back(static_cast<char32_t>(c));
  return out;
}

TEST(EditDistance, OptimalStringAlignmentWithinALimit) {
  struct Case {
    std::string a, b;
    std::size_t k;
    bool within;
  };
  const std::vector<Case> cases = {
      {"recieve", "receive", 2, true},   {"recieving", "receive", 2, false}, {"note", "nite", 1, true},
      {"note", "notes", 1, true},        {"note", "mite", 1, false},         {"note", "nodes", 1, false},
      {"hello", "hello,", 2, true},      {"hallo", "hello,", 2, true},       {"cats", "cast", 1, true},
      {"cats", "bats", 1, true},         {"cats", "cat", 1, true},           {"cats", "cut", 1, false},
      {"ca", "abc", 2, false},  // 3 under OSA: no substring is edited twice
      {"abcd", "abcd", 0, true},         {"abcd", "badc", 2, true},
  };
  for (const auto& c : cases) EXPECT_EQ(within_edit_distance(u32(c.a), u32(c.b), c.k), c.within) << c.a << " ~ " << c.b;
}

SearchContext context(std::string_view query) {
  SearchContext ctx;
  EXPECT_TRUE(prepare_search(query, ctx));
  return ctx;
}

struct Row {
  std::string snippet;
  bool fuzzy;
  bool operator==(const Row&) const = default;
};

void PrintTo(const Row& r, std::ostream* os) { *os << "{\"" << r.snippet << "\", " << (r.fuzzy ? "fuzzy" : "exact") << "}"; }

std::optional<Row> match(std::string_view query, std::string_view text) {
  SearchContext ctx = context(query);
  match_file("/n.md", "n.md", text, ctx);
  if (ctx.results.empty()) return std::nullopt;
  return Row{ctx.results[0].snippet, ctx.results[0].fuzzy};
}

TEST(FileMatching, ExactFirstThenTypoTolerant) {
  const std::string long_text = std::string(40, 'a') + " the quick brown fox " + std::string(40, 'z');
  struct Case {
    std::string name, query, text;
    std::optional<Row> row;
  };
  const std::vector<Case> cases = {
      {"exact, whole text", "Foo", "a foo b", Row{"a foo b", false}},
      {"leading blank stays in the query", " foo", "foo is first", Row{"foo is first", true}},
      {"two words together", "quick brown", long_text,
       Row{"..." + std::string(25, 'a') + " the quick brown fox " + std::string(25, 'z') + "...", false}},
      // The snippet surrounds the match of the first query word.
      {"two words apart", "brown quick", long_text,
       Row{"..." + std::string(19, 'a') + " the quick brown fox " + std::string(25, 'z') + "...", true}},
      {"swap", "recieve", "please receive it", Row{"please receive it", true}},
      {"too far", "recieving", "please receive it", std::nullopt},
      {"short words are literal", "teh recieve", "the receiver", std::nullopt},
      {"literal inside a longer word", "teh recieve", "tehran receive", Row{"tehran receive", true}},
      {"punctuation is part of the word", "hallo", "say hello, world", Row{"say hello, world", true}},
      {"literal only: anchor on the first literal", "Cat ", "concatenate", Row{"concatenate", true}},
      {"empty file", "note", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match(c.query, c.text), c.row) << c.name;
}

TEST(Snippets, CutAtCharacterEdgesAndMappedBackFromLowerCase) {
  const std::string before(40, 'x');
  // U+0130 (two bytes) lower-cases to three bytes: the cut is still centred on the match.
  std::string text = "\xC4\xB0" + before + "needle" + before;
  SearchContext ctx = context("needle");
  match_file("/n.md", "n.md", text, ctx);
  ASSERT_EQ(ctx.results.size(), 1u);
  EXPECT_EQ(ctx.results[0].snippet, "..." + std::string(30, 'x') + "needle" + std::string(30, 'x') + "...");

  // A cut inside a multi-byte character moves outward.
  std::string wide = std::string(20, 'y') + "\xC3\xA9" + std::string(29, 'y') + "needle";
  EXPECT_EQ(make_snippet(wide, 51, 6), "...\xC3\xA9" + std::string(29, 'y') + "needle");
  // Within 30 bytes of either end: no marks. CRLF reads as CR and a space.
  EXPECT_EQ(make_snippet("line one\r\nneedle\r\nend", 10, 6), "line one\r needle\r end");
  EXPECT_EQ(map_lowered_offset("\xC4\xB0" "a", 3), 2u);
  EXPECT_EQ(map_lowered_offset("abc", 0), 0u);
  EXPECT_EQ(map_lowered_offset("abc", 9), 3u);
}

TEST(QueryPreparation, WhiteSpaceOnlyMeansNoSearch) {
  SearchContext ctx;
  EXPECT_FALSE(prepare_search(" \t\u3000 ", ctx));
  SearchContext words = context("Teh RECIEVE note");
  EXPECT_EQ(words.query, "teh recieve note");
  EXPECT_EQ(words.literal_words, std::vector<std::string>{"teh"});
  ASSERT_EQ(words.fuzzy_words.size(), 2u);
  EXPECT_EQ(words.fuzzy_words[0].max_edits, 2u);
  EXPECT_EQ(words.fuzzy_words[1].max_edits, 1u);
}

class Walk : public ::testing::Test {
 protected:
  testing::TempHome home;
  fs::path root = home.home() / "Notes";
  std::vector<SearchHit> search(std::string_view query, std::uint64_t budget = kComparisonBudget) {
    SearchContext ctx = context(query);
    ctx.budget = budget;
    fuzzy_search_dir(root.string(), ctx);
    return ctx.results;
  }
};

TEST_F(Walk, SearchesOnlyMarkdownAndTextOutsideHiddenAndDependencyFolders) {
  for (const char* f : {"a.md", "b.txt", ".hidden.md", "Notes.MD", "c.markdown", "sub/d.md", ".git/e.md",
                        "node_modules/f.md", "Node_Modules/g.md", "bad.md", ".md"}) {
    testing::write_file(root / f, "the word needle is here");
  }
  testing::write_file(root / "bad.md", "needle \xff\xfe");
  std::set<std::string> names;
  for (const auto& h : search("needle")) {
    names.insert(h.name);
    EXPECT_EQ(h.path, (root / (h.name == "d.md" ? "sub/d.md" : h.name == "g.md" ? "Node_Modules/g.md" : h.name)).string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"a.md", "b.txt", ".hidden.md", "d.md", "g.md"}));
}

TEST_F(Walk, ExactRowsAreUnlimitedTypoRowsStopAt200) {
  for (int i = 0; i < 250; ++i) testing::write_file(root / "exact" / ("e" + std::to_string(i) + ".md"), "receive it");
  EXPECT_EQ(search("receive").size(), 250u);
  fs::remove_all(root / "exact");
  for (int i = 0; i < 250; ++i) testing::write_file(root / "typo" / ("t" + std::to_string(i) + ".md"), "receive it");
  EXPECT_EQ(search("recieve").size(), 200u);
}

// The budget pays once for each distinct word: notes that repeat each other's words cost only
// their first reading, notes of new words each cost their words, and once the budget runs out
// typo rows stop (and the search says so) while exact rows still come.
TEST_F(Walk, TheBudgetPaysOnceForEachDistinctWord) {
  struct Case {
    const char* name;
    bool distinct_words;
    std::uint64_t budget;
    std::size_t fuzzy;
    bool stopped_early;
  };
  const std::vector<Case> cases = {
      {"repeated words are free", false, 6, 5, false},
      {"new words run the budget out in the second note", true, 6, 1, true},
      {"a budget the words fit in", true, 20, 5, false},
      {"no budget at all", true, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    for (int i = 0; i < 5; ++i) {
      const std::string n = c.distinct_words ? std::to_string(i) : "";
      testing::write_file(root / ("t" + std::to_string(i) + ".md"), "one" + n + " two" + n + " three" + n + " receive");
    }
    testing::write_file(root / "z-exact.md", "recieve");
    SearchContext ctx = context("recieve");
    ctx.budget = c.budget;
    fuzzy_search_dir(root.string(), ctx);
    std::size_t fuzzy = 0, exact = 0;
    for (const auto& r : ctx.results) (r.fuzzy ? fuzzy : exact)++;
    EXPECT_EQ(fuzzy, c.fuzzy);
    EXPECT_EQ(exact, 1u);
    EXPECT_EQ(ctx.typo_stopped_early, c.stopped_early);
  }
}

// A library far longer than the budget in words, but of a modest vocabulary: a misspelt word
// whose right spelling stands only in one of the last notes walked is still found.
TEST_F(Walk, TypoSearchCoversALibraryLongerThanTheBudget) {
  constexpr int kNotes = 10'000;
  constexpr int kWordsPerNote = 240;
  static_assert(std::uint64_t{kNotes} * kWordsPerNote > kComparisonBudget);
  std::vector<std::string> vocabulary;
  for (char a = 'a'; a <= 'z'; ++a) {
    for (char b = 'a'; b <= 'z'; ++b) vocabulary.push_back(std::string("w") + a + b + "x");
  }
  std::string text;
  for (int w = 0; w < kWordsPerNote; ++w) text += vocabulary[(w * 37) % vocabulary.size()] + (w % 12 == 11 ? "\n" : " ");
  for (int i = 0; i < kNotes; ++i) testing::write_file(root / ("n" + std::to_string(i) + ".md"), text);
  // The walk takes a folder's files in the order the system lists them.
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(root)) listed.push_back(e.path().filename().string());
  ASSERT_EQ(listed.size(), static_cast<std::size_t>(kNotes));
  const std::string late = listed[kNotes - 10];
  testing::write_file(root / late, text + "a quixotically brave note");

  SearchContext ctx = context("quixoticaly");
  fuzzy_search_dir(root.string(), ctx);
  ASSERT_EQ(ctx.results.size(), 1u);
  EXPECT_EQ(ctx.results[0].name, late);
  EXPECT_TRUE(ctx.results[0].fuzzy);
  EXPECT_FALSE(ctx.typo_stopped_early);
  EXPECT_LT(ctx.comparisons, 1000u);
}

// Searches remember what files hold between searches; these tests trust a file as soon as its
// stat times are behind the moment it was read (no racy window), except where the window is
// what they check.
class Memory : public Walk {
 protected:
  void SetUp() override { set_search_memory_racy_window(0); }
  void TearDown() override { set_search_memory_racy_window(kSearchMemoryRacyWindowNs); }

 public:
  using Walk::root;

  struct Answer {
    std::vector<std::tuple<std::string, std::string, bool>> rows;  // name, snippet, fuzzy
    bool stopped_early = false;
    std::size_t from_memory = 0;
  };
  // Each search after what the searches before it learnt has settled.
  Answer answer(std::string_view query, std::uint64_t budget = kComparisonBudget) {
    settle_search_memory();
    SearchContext ctx = context(query);
    ctx.budget = budget;
    fuzzy_search_dir(root.string(), ctx);
    Answer a;
    for (const auto& r : ctx.results) a.rows.emplace_back(r.name, r.snippet, r.fuzzy);
    a.stopped_early = ctx.typo_stopped_early;
    a.from_memory = ctx.files_from_memory;
    return a;
  }
  // Sets a file's modification time, which also moves its status-change time to now.
  void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
};

// A repeated search over unchanged files reads only those that give a row, and answers what a
// search that reads every file answers: rows, order, snippets, and whether the typo part stopped.
TEST_F(Memory, ARepeatedSearchReadsOnlyRowsAndAnswersTheSame) {
  testing::write_file(root / "a.md", "Receive the ЛАМПУ today");
  testing::write_file(root / "b.md", "nothing here but words\nand more words");
  testing::write_file(root / "c" / "d.md", "recieve it, STRASSE and the final \u039f\u0394\u039f\u03a3");
  testing::write_file(root / "e.md", "the lamp \u03bf\u03b4\u03bf\u03c2 stra\u00dfe");
  testing::write_file(root / "bad.md", "receive \xff");
  const std::vector<std::string> queries = {"receive", "лампу", "recieve", "straße", "the lamp", "words and",
                                            "\u03bf\u03b4\u03bf\u03c3", "of recieve", "zeppelin", "ре"};
  for (const auto& q : queries) {
    SCOPED_TRACE(q);
    forget_search_memory();
    const Answer first = answer(q);
    EXPECT_EQ(first.from_memory, 0u);
    const Answer again = answer(q);
    EXPECT_EQ(again.rows, first.rows);
    EXPECT_EQ(again.stopped_early, first.stopped_early);
    EXPECT_EQ(again.from_memory, 5 - first.rows.size());
  }
  // What one query learnt serves another.
  forget_search_memory();
  answer("zeppelin");
  const Answer other = answer("recieve");
  EXPECT_EQ(other.from_memory, 3u);
  EXPECT_EQ(other.rows.size(), 2u);
}

// Whatever changed since a file was remembered, the search answers from the file as it is now.
TEST_F(Memory, AChangedFileIsNeverAnsweredFromMemory) {
  struct Case {
    const char* name;
    std::function<void(Memory&)> change;
    std::vector<std::string> names;  // the rows' files for "lantern" afterwards
  };
  const std::vector<Case> cases = {
      {"edited", [](Memory& m) { testing::write_file(m.root / "one.md", "a lantern now"); }, {"one.md", "two.md"}},
      {"edited to the same size, an older time set",
       [](Memory& m) {
         testing::write_file(m.root / "one.md", "lantern");
         m.set_mtime(m.root / "one.md", 1'000'000'000, 0);
       },
       {"one.md", "two.md"}},
      {"added", [](Memory& m) { testing::write_file(m.root / "new.md", "lantren"); }, {"new.md", "two.md"}},
      {"deleted", [](Memory& m) { fs::remove(m.root / "sub" / "two.md"); }, {}},
      {"renamed", [](Memory& m) { fs::rename(m.root / "sub" / "two.md", m.root / "sub" / "three.md"); }, {"three.md"}},
      {"replaced by another file", [](Memory& m) {
         testing::write_file(m.root / "tmp.md", "lantern");
         fs::rename(m.root / "tmp.md", m.root / "one.md");
       }, {"one.md", "two.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    forget_search_memory();
    testing::write_file(root / "one.md", "nothing");
    testing::write_file(root / "sub" / "two.md", "the lantern");
    answer("lantern");
    ASSERT_EQ(answer("lantern").from_memory, 1u);
    c.change(*this);
    std::vector<std::string> names;
    for (const auto& [name, snippet, fuzzy] : answer("lantern").rows) names.push_back(name);
    EXPECT_EQ(names, c.names);
  }
}

// A file changed within the racy window of its reading may keep its size and every time it had
// (a clock tick is coarse): it is read again until it is older than the window.
TEST_F(Memory, AFileReadRightAfterItChangedIsReadAgain) {
  set_search_memory_racy_window(kSearchMemoryRacyWindowNs);
  testing::write_file(root / "n.md", "nothing");
  struct stat before {};
  ASSERT_EQ(stat((root / "n.md").c_str(), &before), 0);
  EXPECT_TRUE(answer("lantern").rows.empty());
  testing::write_file(root / "n.md", "lantern");
  set_mtime(root / "n.md", before.st_mtim.tv_sec, before.st_mtim.tv_nsec);
  const Answer again = answer("lantern");
  EXPECT_EQ(again.from_memory, 0u);
  EXPECT_EQ(again.rows.size(), 1u);
}

// The budget is charged for the same words from memory as from the text: where it runs out,
// the typo rows stop at the same note, also when the words come from another query's search.
TEST_F(Memory, TheBudgetRunsOutAtTheSameNoteFromMemory) {
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    testing::write_file(root / ("t" + n + ".md"), "one" + n + " two" + n + " receive three" + n);
    if (i % 2 == 0) testing::write_file(root / ("x" + n + ".md"), "four" + n + " five" + n + " one" + n);
  }
  for (std::uint64_t budget : {0, 3, 4, 7, 8, 11, 100}) {
    SCOPED_TRACE(budget);
    forget_search_memory();
    const Answer first = answer("recieve", budget);
    answer("zeppelin");
    const Answer again = answer("recieve", budget);
    EXPECT_EQ(again.rows, first.rows);
    EXPECT_EQ(again.stopped_early, first.stopped_early);
    EXPECT_GT(again.from_memory, 0u);
  }
}

TEST_F(Walk, ALinkCycleEnds) {
  testing::write_file(root / "a" / "n.md", "needle");
  fs::create_directory_symlink(root, root / "a" / "loop");
  auto rows = search("needle");
  EXPECT_EQ(rows.size(), 1u);
}

}  // namespace
}  // namespace vellumly::index
