// A search repeated over a watched folder answers from what the memory holds without walking
// or stat'ing the folder; whatever changed before it began, it gives what a search that reads
// every file gives: the rows, their order and snippets, and the typo-tolerant phase's counters.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <filesystem>
#include <functional>

#include "index/reference_search.hpp"
#include "index/workspace_search.hpp"
#include "platform/inotify.hpp"
#include "support/temp_home.hpp"

namespace vellumly::index {
namespace {

namespace fs = std::filesystem;

struct Answer {
  std::vector<std::tuple<std::string, std::string, std::string, bool>> rows;  // path, name, snippet, fuzzy
  std::uint64_t comparisons = 0;
  std::uint64_t fuzzy_hits = 0;
  bool from_index = false;
};

class WatchedFolder : public ::testing::Test {
 public:
  // Files are trusted as soon as they are older than their reading; the racy window has tests
  // of its own.
  void SetUp() override {
    set_search_memory_racy_window(0);
    forget_search_memory();
  }
  void TearDown() override {
    platform::refuse_watches_for_tests({});
    set_search_memory_racy_window(kSearchMemoryRacyWindowNs);
    forget_search_memory();
  }

  testing::TempHome home;
  fs::path root = home.home() / "Notes";

  // Notes whose words are near the queries' and far from them, in three folders and the top.
  void write_library() {
    const std::vector<std::string> words = {"receive", "recieve", "lantern", "lantren", "thistle", "the", "cats",
                                            "cast",    "notes",   "quick",   "brown",   "fox",     "teh", "lamp"};
    const std::vector<std::string> folders = {"", "a", "a/b", "c"};
    for (int i = 0; i < 48; ++i) {
      std::string text;
      for (int w = 0; w < 6 + i % 13; ++w) text += words[(i * 7 + w * 5) % words.size()] + (w % 4 == 3 ? "\n" : " ");
      // A word of its own, which the budget pays for only while the note is there.
      text += "word" + std::to_string(i);
      testing::write_file(root / folders[i % folders.size()] / ("n" + std::to_string(i) + ".md"), text);
    }
  }

  static Answer ours(const std::string& folder, const std::string& query, std::uint64_t budget) {
    SearchContext ctx;
    EXPECT_TRUE(prepare_search(query, ctx));
    ctx.budget = budget;
    fuzzy_search_dir(folder, ctx);
    Answer a;
    for (const auto& r : ctx.results) a.rows.emplace_back(r.path, r.name, r.snippet, r.fuzzy);
    a.comparisons = ctx.comparisons;
    a.fuzzy_hits = ctx.fuzzy_hits;
    a.from_index = ctx.answered_from_index;
    return a;
  }

  static Answer full(const std::string& folder, const std::string& query, std::uint64_t budget) {
    reference::SearchContext ctx;
    EXPECT_TRUE(reference::prepare_search(query, ctx));
    ctx.budget = budget;
    reference::fuzzy_search_dir(folder, ctx);
    Answer a;
    for (const auto& r : ctx.results) a.rows.emplace_back(r.path, r.name, r.snippet, r.fuzzy);
    a.comparisons = ctx.comparisons;
    a.fuzzy_hits = ctx.fuzzy_hits;
    return a;
  }

  // Every query, with budgets that end the typo-tolerant phase early and late, answers what the
  // search that reads every file answers, also searched again at once (the folder's last answer
  // may give it); and whether the memory's index answered. The first search is repeated last, so
  // that the next call begins with the query the last answer holds.
  std::vector<bool> expect_full_answers(const std::string& what) {
    return expect_full_answers(what, {"lantern", "recieve", "teh lamp", "quick brown", "cats notes thistle", "zeppelin", "e"});
  }

  std::vector<bool> expect_full_answers(const std::string& what, const std::vector<std::string>& queries) {
    std::vector<bool> from_index;
    auto expect = [&](const std::string& query, std::uint64_t budget) {
      const Answer want = full(root.string(), query, budget);
      for (int again = 0; again < 2; ++again) {
        const Answer got = ours(root.string(), query, budget);
        EXPECT_EQ(got.rows, want.rows) << what << ": " << query << " with budget " << budget << ", search " << again;
        EXPECT_EQ(got.comparisons, want.comparisons) << what << ": " << query << " with budget " << budget << ", search " << again
                                                     << (got.from_index ? " from the index" : "");
        EXPECT_EQ(got.fuzzy_hits, want.fuzzy_hits) << what << ": " << query << " with budget " << budget;
        from_index.push_back(got.from_index);
      }
    };
    for (const std::string& query : queries) {
      for (std::uint64_t budget : {std::uint64_t{3}, std::uint64_t{40}, kComparisonBudget}) expect(query, budget);
    }
    expect(queries.front(), 3);
    return from_index;
  }

  static bool all(const std::vector<bool>& v) { return std::all_of(v.begin(), v.end(), [](bool b) { return b; }); }
  static bool none(const std::vector<bool>& v) { return std::none_of(v.begin(), v.end(), [](bool b) { return b; }); }

  // A first search, and what it learnt settled: the next search answers from the index.
  void learn() {
    ours(root.string(), "lantern", kComparisonBudget);
    settle_search_memory();
  }

  static void set_times(const fs::path& p, const struct stat& st) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
};

TEST_F(WatchedFolder, ARepeatedSearchAnswersFromTheIndexAsAFullSearchDoes) {
  write_library();
  learn();
  EXPECT_TRUE(all(expect_full_answers("unchanged")));
}

// The index passes over its words with a cheap sieve before the distance: words just within
// reach (two edits, transpositions, the longest and shortest lengths allowed), words just out
// of it, words beyond ASCII and in upper case, and pieces of a phrase inside longer words must
// all be found as a full search finds them.
TEST_F(WatchedFolder, WordsAtTheEdgeOfReachAreFoundAsAFullSearchFindsThem) {
  const std::vector<std::string> variants = {
      "lantren",   "lxntexn",   "lanternsx", "lante",     "lanternsxy", "lant",      "altnern",    "LANTERN",
      "terns",     "ter",       "qern",      "tren",      "ternss",     "дережабль", "дирижбаль",  "ДИРИЖАБЛЬ",
      "дирижаблями", "αεροπλοιο", "ΑΕΡΌΠΛΟΙΟ", "naïve",   "ΣΟΦΟΣ",      "σοφος",     "1a2b",       "a12b",
      "unlanterned", "lamplight", "teh",     "the",       "zeppelins",  "zepelni",   "飛行機船",   "飛行船",
  };
  for (std::size_t i = 0; i < variants.size(); ++i) {
    // Each variant alone in one note and beside another in a second, some words before it.
    const std::string before = i % 3 == 0 ? "" : "some notes about the lamp\n";
    testing::write_file(root / ("v" + std::to_string(i) + ".md"), before + variants[i]);
    testing::write_file(root / "x" / ("w" + std::to_string(i) + ".md"),
                        variants[i] + " " + variants[(i + 7) % variants.size()] + " word" + std::to_string(i));
  }
  learn();
  EXPECT_TRUE(all(expect_full_answers("words at the edge of reach",
                                      {"lantern", "tern", "дирижабль", "αερόπλοιο", "naive", "σοφοσ", "a21b", "ab12",
                                       "teh lantern", "lantern lamp", "zeppelin", "飛行船", "lamp light"})));
}

// Each change is made right before the search, with nothing waited for: the search catches up
// with the watch's reports before it answers.
TEST_F(WatchedFolder, EveryChangeBeforeASearchIsInItsAnswer) {
  struct Case {
    const char* name;
    std::function<void(WatchedFolder&)> change;
    bool still_from_index;  // only files the walk listed changed: no new walk needed
  };
  const std::vector<Case> cases = {
      {"edited", [](WatchedFolder& t) { testing::write_file(t.root / "a" / "n1.md", "a lantern and the lamp"); }, true},
      {"edited to the same size within the same second",
       [](WatchedFolder& t) {
         const fs::path p = t.root / "n0.md";
         struct stat st {};
         ASSERT_EQ(stat(p.c_str(), &st), 0);
         std::string text(static_cast<std::size_t>(st.st_size), 'x');
         text.replace(0, 7, "lantern");
         testing::write_file(p, text);
         set_times(p, st);
       },
       true},
      {"appended to",
       [](WatchedFolder& t) {
         const int fd = ::open((t.root / "c" / "n3.md").c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         const std::string more = " recieve the lamp";
         ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
         ::close(fd);
       },
       true},
      {"removed", [](WatchedFolder& t) { fs::remove(t.root / "a" / "b" / "n2.md"); }, true},
      {"moved out of the folder", [](WatchedFolder& t) { fs::rename(t.root / "n4.md", t.home.home() / "n4.md"); }, true},
      {"replaced by a save through a temporary file",
       [](WatchedFolder& t) {
         testing::write_file(t.root / "a" / ".n5.md.tmp", "lantern lamp");
         fs::rename(t.root / "a" / ".n5.md.tmp", t.root / "a" / "n5.md");
       },
       true},
      {"edited to text that lower-cases irregularly",
       [](WatchedFolder& t) { testing::write_file(t.root / "c" / "n7.md", "\u212Aelvin LANTERN \u0130stanbul lamp"); }, true},
      {"edited to bytes that are not UTF-8",
       [](WatchedFolder& t) { testing::write_file(t.root / "a" / "n9.md", "lantern \xff\xfe lamp"); }, true},
      {"a folder removed", [](WatchedFolder& t) { fs::remove_all(t.root / "a" / "b"); }, false},
      {"added", [](WatchedFolder& t) { testing::write_file(t.root / "c" / "new.md", "lantren"); }, false},
      {"renamed within the folder", [](WatchedFolder& t) { fs::rename(t.root / "n8.md", t.root / "c" / "moved.md"); }, false},
      {"moved in from outside",
       [](WatchedFolder& t) {
         testing::write_file(t.home.home() / "outside.md", "the lantern");
         fs::rename(t.home.home() / "outside.md", t.root / "a" / "inside.md");
       },
       false},
      {"a folder added",
       [](WatchedFolder& t) {
         testing::write_file(t.root / "d" / "e" / "deep.md", "recieve");
         testing::write_file(t.root / "d" / "top.md", "teh lamp");
       },
       false},
      {"a folder renamed", [](WatchedFolder& t) { fs::rename(t.root / "a" / "b", t.root / "c" / "b2"); }, false},
      {"a folder moved out of the folder", [](WatchedFolder& t) { fs::rename(t.root / "a" / "b", t.home.home() / "b"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    forget_search_memory();
    write_library();
    learn();
    ASSERT_TRUE(all(expect_full_answers("before")));
    c.change(*this);
    const std::vector<bool> after = expect_full_answers("right after");
    if (c.still_from_index) {
      EXPECT_TRUE(all(after));
    } else {
      // The first search after walks again; the ones after it answer from the index again.
      EXPECT_FALSE(after.front());
    }
    settle_search_memory();
    EXPECT_TRUE(all(expect_full_answers("once learnt")));
  }
}

// Reports lost (the queue overflowed), a link to a folder (followed by the walk, not by the
// watch), a folder below that cannot be watched: the folder goes back to stat checks.
TEST_F(WatchedFolder, WhereTheWatchCannotVouchTheFolderIsCheckedFileByFile) {
  write_library();
  learn();
  ASSERT_TRUE(all(expect_full_answers("before")));

  platform::report_overflow_for_tests();
  testing::write_file(root / "c" / "n3.md", "lantern recieve");
  EXPECT_FALSE(expect_full_answers("after an overflow").front());
  settle_search_memory();
  EXPECT_TRUE(all(expect_full_answers("watched again")));

  const fs::path linked = home.home() / "Elsewhere";
  testing::write_file(linked / "far.md", "teh lantern");
  fs::create_directory_symlink(linked, root / "c" / "link");
  EXPECT_TRUE(none(expect_full_answers("a link added")));
  settle_search_memory();
  testing::write_file(linked / "far.md", "quick brown recieve");
  EXPECT_TRUE(none(expect_full_answers("changed behind the link")));

  // Forgetting lets the folder be watched again; a watch that cannot reach every folder below
  // never vouches for it.
  fs::remove(root / "c" / "link");
  forget_search_memory();
  platform::refuse_watches_for_tests([&](const std::string& folder) { return folder == (root / "a" / "b").string(); });
  learn();
  EXPECT_TRUE(none(expect_full_answers("a folder below not watched")));
  testing::write_file(root / "a" / "b" / "n2.md", "lantern");
  EXPECT_TRUE(none(expect_full_answers("changed where not watched")));
  platform::refuse_watches_for_tests({});
  forget_search_memory();
  learn();
  EXPECT_TRUE(all(expect_full_answers("every folder watched")));
}

// A note with a second name outside the folder changes through that name without a report
// reaching the folder's watch: neither what the memory knew of its old text nor the folder's
// last answer may answer for it, and the search answers as one that reads every file.
TEST_F(WatchedFolder, ANoteWithASecondNameElsewhereIsReadEverySearch) {
  write_library();
  testing::write_file(root / "a" / "kelvin.md", "kelvin lamp and a lantern");
  const fs::path other = home.home() / "Elsewhere" / "kelvin.md";
  fs::create_directories(other.parent_path());
  fs::create_hard_link(root / "a" / "kelvin.md", other);
  learn();
  ASSERT_TRUE(all(expect_full_answers("before", {"kelvin", "lantern", "lamp"})));
  // The Kelvin sign lower-cases to an ASCII k, which the text learnt held none of.
  testing::write_file(other, "\u212Aelvin lamp, a lantern");
  expect_full_answers("changed through its other name", {"kelvin", "lantern", "lamp"});
}

TEST_F(WatchedFolder, AFolderThatIsNotWatchedIsCheckedFileByFile) {
  write_library();
  // A folder named with a trailing slash is searched as always, and never from an index.
  const std::string spelt = root.string() + "/";
  ours(spelt, "lantern", kComparisonBudget);
  settle_search_memory();
  EXPECT_FALSE(ours(spelt, "lantern", kComparisonBudget).from_index);
  testing::write_file(root / "a" / "n1.md", "lantern");
  const Answer got = ours(spelt, "lantern", kComparisonBudget);
  EXPECT_FALSE(got.from_index);
  EXPECT_EQ(got.rows.size(), full(spelt, "lantern", kComparisonBudget).rows.size());
}

}  // namespace
}  // namespace vellumly::index
