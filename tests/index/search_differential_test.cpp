// The search holds today's answers: over generated notes with characters whose lower case
// changes length, case and typo variants and every kind of white space, it gives the rows,
// the order, the snippets and the counters of the straightforward implementation kept in
// reference_search.hpp, also where the comparison budget or the 200-row cap ends the phase.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>

#include "index/workspace_search.hpp"
#include "index/reference_search.hpp"
#include "support/temp_home.hpp"

namespace vellumly::index {
namespace {

namespace fs = std::filesystem;

// Words with a twist each: lower case of another length (U+0130, U+1E9E, U+212A), the final
// sigma, a title-case digraph, a ligature, combining marks, scripts without case, punctuation.
const std::vector<std::string> kWords = {
    "receive",         "receiver",   "lantern",       "thistle",       "note",          "notes",
    "cats",            "cast",       "the",           "teh",           "tehran",        "hello,",
    "\u0130stanbul",   "istanbul",   "i\u0307stanbul", "\u0131stanbul", "stra\u00dfe",  "STRASSE",
    "\u1e9eTRASSE",    "\u212Aelvin", "kelvin",       "KELVIN",        "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2",
    "\u03a3\u0391\u03a3.\u0392", "\u03c3\u03b1\u03c3", "caf\u00e9",   "CAF\u00c9",     "cafe\u0301",    "na\u00efve",
    "\u01c4ungla",     "\u01c6ungla", "\ufb01le",     "file",          "\u041c\u043e\u0441\u043a\u0432\u0430", "\u043c\u043e\u0441\u043a\u0432\u0430",
    "\u6771\u4eac",    "\U0001F642", "\u00c5ngstr\u00f6m", "\u212Bngstr\u00f6m", "a",         "an",
    "quick",           "brown",      "fox,",          "(receive)",     "re-ceive",      "\u0130",
};

// White space of every width, the kinds the matcher must tell from the bytes around them.
const std::vector<std::string> kSpaces = {" ", " ", " ", "\n", "\t", "\r\n", "\u00a0", "\u3000", "\u2028", "\u0085", "\u2003", "  "};

class Corpus {
 public:
  explicit Corpus(unsigned seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  // Upper, title or mixed case; U+0130 and the Kelvin sign come out of the word list.
  std::string recase(std::string w) {
    switch (below(4)) {
      case 0:
        for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        break;
      case 1:
        if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
        break;
      case 2:
        for (char& c : w) {
          if (below(2) == 0) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        break;
      default:
        break;
    }
    return w;
  }

  // One typing error on ASCII words: swap, drop, double or change a letter.
  std::string misspell(std::string w) {
    if (w.size() < 3 || std::any_of(w.begin(), w.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      return w;
    }
    const std::size_t i = 1 + below(w.size() - 2);
    switch (below(4)) {
      case 0:
        std::swap(w[i], w[i + 1 < w.size() ? i + 1 : i - 1]);
        break;
      case 1:
        w.erase(i, 1);
        break;
      case 2:
        w.insert(i, 1, w[i]);
        break;
      default:
        w[i] = static_cast<char>('a' + below(26));
        break;
    }
    return w;
  }

  std::string word() {
    std::string w = kWords[below(kWords.size())];
    if (below(3) == 0) w = recase(w);
    if (below(5) == 0) w = misspell(w);
    return w;
  }

  std::string text(std::size_t max_words) {
    std::string t;
    if (below(4) == 0) t += kSpaces[below(kSpaces.size())];
    const std::size_t n = below(max_words + 1);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) t += kSpaces[below(kSpaces.size())];
      t += word();
    }
    return t;
  }

  std::string query() {
    switch (below(6)) {
      case 0:  // a phrase as it may stand in a note
        return word() + " " + word();
      case 1:  // short words must occur literally
        return kWords[below(kWords.size())].substr(0, 1 + below(3)) + " " + word();
      case 2:  // surrounding blanks stay part of the exact phase's query
        return " " + word();
      default:
        return word();
    }
  }

 private:
  std::mt19937 rng_;
};

struct Answer {
  std::vector<SearchHit> rows;
  std::uint64_t comparisons = 0;
  std::uint64_t fuzzy_hits = 0;
};

Answer ours_once(const fs::path& root, const std::string& query, std::uint64_t budget) {
  settle_search_memory();
  SearchContext ctx;
  if (!prepare_search(query, ctx)) return {};
  ctx.budget = budget;
  fuzzy_search_dir(root.string(), ctx);
  return {ctx.results, ctx.comparisons, ctx.fuzzy_hits};
}

// Searches three times, the first with nothing remembered: the second answers the files that give
// no row from what the first remembered, the third gives the folder's last answer, and both must
// answer as the first.
Answer ours(const fs::path& root, const std::string& query, std::uint64_t budget);

Answer theirs(const fs::path& root, const std::string& query, std::uint64_t budget) {
  reference::SearchContext ctx;
  if (!reference::prepare_search(query, ctx)) return {};
  ctx.budget = budget;
  reference::fuzzy_search_dir(root.string(), ctx);
  return {ctx.results, ctx.comparisons, ctx.fuzzy_hits};
}

void expect_same(const Answer& got, const Answer& want, const std::string& what) {
  EXPECT_EQ(got.comparisons, want.comparisons) << what;
  EXPECT_EQ(got.fuzzy_hits, want.fuzzy_hits) << what;
  ASSERT_EQ(got.rows.size(), want.rows.size()) << what;
  for (std::size_t i = 0; i < got.rows.size(); ++i) {
    const auto& g = got.rows[i];
    const auto& w = want.rows[i];
    EXPECT_EQ(std::tie(g.path, g.name, g.snippet, g.fuzzy), std::tie(w.path, w.name, w.snippet, w.fuzzy))
        << what << ", row " << i;
  }
}

Answer ours(const fs::path& root, const std::string& query, std::uint64_t budget) {
  // Nothing remembered: the readers walk the folder's parts themselves as they read.
  forget_search_memory();
  const Answer first = ours_once(root, query, budget);
  const Answer again = ours_once(root, query, budget);
  expect_same(again, first, query + ", searched again");
  const Answer once_more = ours_once(root, query, budget);
  expect_same(once_more, first, query + ", searched once more");
  return first;
}

// Matches one text with both searches and expects today's row (none, or the same snippet and
// kind) and today's comparisons. Gives whether the row was typo-tolerant, where there was one.
std::optional<bool> expect_todays_row(const std::string& query, const std::string& text) {
  SearchContext mine;
  reference::SearchContext ref;
  prepare_search(query, mine);
  reference::prepare_search(query, ref);
  match_file("/n.md", "n.md", text, mine);
  reference::match_file("/n.md", "n.md", text, ref);
  EXPECT_EQ(mine.comparisons, ref.comparisons) << query << " in " << text;
  EXPECT_EQ(mine.results.size(), ref.results.size()) << query << " in " << text;
  if (mine.results.size() != ref.results.size() || mine.results.empty()) return std::nullopt;
  EXPECT_EQ(mine.results[0].snippet, ref.results[0].snippet) << query << " in " << text;
  EXPECT_EQ(mine.results[0].fuzzy, ref.results[0].fuzzy) << query << " in " << text;
  return mine.results[0].fuzzy;
}

TEST(SearchDifferential, EachTextGivesTheRowTodaysMatcherGives) {
  Corpus corpus(7);
  std::vector<std::string> texts;
  for (int i = 0; i < 150; ++i) texts.push_back(corpus.text(i % 5 == 0 ? 200 : 25));
  // Word edges the scan must find in the bytes: white space at both ends, runs of it, nothing else.
  texts.push_back("\u3000\u0130\u0130\u2028K\u00a0");
  texts.push_back("\u03a3\u03a3\u03a3 \u03a3.\u03a3 a\u03a3b");
  // Queries on the edges of lower-casing: the final sigma against a plain one, one typing error
  // away from either; the dotted capital I and the Kelvin sign against ASCII; the sharp s.
  std::vector<std::string> queries = {
      "\u03bf\u03b4\u03bf\u03c3", "\u03bf\u03b4x\u03c3", "\u03bf\u03b4x\u03c2", "\u03a3\u0391\u03a3", "\u03c3x\u03c3.\u03b2",
      "\u03c3\u03b1\u03c2.\u03b2", "istanbul", "i\u0307stanbul", "\u0130stanbul", "\u0131stanbul", "\u0130stanbu",
      "i\u0307", "\u0307s", "kelvin", "k", "kelvn", "stra\u00dfe", "strasse", "\u00df", "\u00e5ngstr\u00f6m",
      "\u01c6ungla", "\u01c5UNGLA", "caf\u00e9", "cafe", "\ufb01le", "\U0001F642",
  };
  for (int q = 0; q < 60; ++q) queries.push_back(corpus.query());
  std::size_t exact = 0, fuzzy = 0;
  for (const auto& query : queries) {
    for (const auto& text : texts) {
      SearchContext probe;
      if (!prepare_search(query, probe)) continue;
      if (const std::optional<bool> typo = expect_todays_row(query, text)) (*typo ? fuzzy : exact)++;
    }
  }
  // The corpus is only a test when both kinds of row come up often.
  EXPECT_GT(exact, 200u);
  EXPECT_GT(fuzzy, 200u);
}

// Needles beyond ASCII are found in the text as read wherever no character there lower-cases
// into ASCII, into several characters or by its neighbours; elsewhere in the lower-cased text.
// On both sides of that line, and on it: capitals whose lower case is shorter or longer in bytes
// (U+1E9E, the Ohm and Angstrom signs), a first character with several capitals (the digraphs),
// the final sigma in the needle or only in the text, the dotted and dotless I, and a needle that
// begins in ASCII. Rows and snippets must be today's; the words stand far apart, so a snippet
// tells which occurrence was found.
TEST(SearchDifferential, NeedlesBeyondAsciiFindTodaysRowsWithAndWithoutLowerCasing) {
  std::vector<std::string> texts = {
      "БИБЛИОТЕКА и библиотека",
      "библиотекабиблиотека биб",
      "STRAẞE und Straße, GROSSE Größe",
      "Ω ohm Ωmega ωmega, Ångström Ångström",
      "Ǆungla ǅungla ǆungla",
      "ΟΔΟΣ οδος οδοσα ΑΘΗΝΑ",
      "αθήνα οδος οδοσα",
      "İstanbul ıstanbul ISTANBUL istanbul",
      "ıstanbul ISTANBUL",
      "café CAFÉ a би A БИ Kelvin",
      "plain ascii only",
      "",
  };
  const std::string far = " " + std::string(40, '-') + " ";
  for (auto& text : texts) {
    for (std::size_t at = 0; (at = text.find(' ', at)) != std::string::npos; at += far.size()) text.replace(at, 1, far);
  }
  const std::vector<std::string> queries = {
      "библиотека", "БИБ", "ка би",
      "straße", "ße", "größe", "ω", "ωmega", "ångström", "ǆungla", "ǅUNGLA",
      "οδος", "οδοσ", "οδο", "αθήνα",
      "ıstanbul", "i̇stanbul", "̇s", "café", "a би", "é a", "в", "K",
  };
  for (const auto& text : texts) {
    for (const auto& query : queries) {
      SearchContext probe;
      ASSERT_TRUE(prepare_search(query, probe)) << query;
      expect_todays_row(query, text);
    }
  }
}

// A query of more typo-tolerant words than a word's bit set holds (a pasted paragraph): each word
// compared with each of them is paid for once, the 33rd query word's pairs apart from the first's.
TEST(SearchDifferential, QueriesOfManyWordsPayForEachQueryWord) {
  std::mt19937 rng(5);
  std::vector<std::string> words;
  for (int i = 0; i < 40; ++i) {
    std::string w;
    for (int c = 0; c < 8; ++c) w += static_cast<char>('a' + std::uniform_int_distribution<int>(0, 25)(rng));
    words.push_back(w);
  }
  std::string query, text;
  for (const auto& w : words) {
    query += w + " ";
    text += w + " filler ";
  }
  for (const std::string& t : {text, text.substr(0, text.size() / 2), "\u0394 " + text}) {
    SearchContext mine;
    reference::SearchContext ref;
    ASSERT_TRUE(prepare_search(query, mine));
    reference::prepare_search(query, ref);
    match_file("/n.md", "n.md", t, mine);
    reference::match_file("/n.md", "n.md", t, ref);
    EXPECT_EQ(mine.results.size(), ref.results.size());
    EXPECT_EQ(mine.comparisons, ref.comparisons);
  }
}

class SearchDifferentialWalk : public ::testing::Test {
 protected:
  // Files are trusted from memory as soon as they are older than their reading.
  void SetUp() override { set_search_memory_racy_window(0); }
  void TearDown() override {
    set_search_memory_racy_window(kSearchMemoryRacyWindowNs);
    set_search_readers_leave_typo_phase(false);
  }

  testing::TempHome home;
  fs::path root = home.home() / "Notes";

  void write_corpus(Corpus& corpus, int files) {
    const std::vector<std::string> folders = {"", "a", "a/b", "c", "c/d/e", "node_modules", ".hidden"};
    const std::vector<std::string> extensions = {".md", ".md", ".md", ".txt", ".MD", ".markdown"};
    for (int i = 0; i < files; ++i) {
      const fs::path dir = root / folders[corpus.below(folders.size())];
      std::string text = corpus.text(i % 10 == 0 ? 400 : 40);
      if (corpus.below(40) == 0) text += "\xff";  // not UTF-8: skipped
      testing::write_file(dir / ("n" + std::to_string(i) + extensions[corpus.below(extensions.size())]), text);
    }
  }
};

TEST_F(SearchDifferentialWalk, AFolderOfNotesGivesTodaysRowsInTodaysOrder) {
  Corpus corpus(11);
  write_corpus(corpus, 600);
  for (int q = 0; q < 40; ++q) {
    const std::string query = corpus.query();
    expect_same(ours(root, query, kComparisonBudget), theirs(root, query, kComparisonBudget), query);
  }
}

// Folders walked side by side must give the serial walk's files in its order, also where links
// reach a folder a second time from before or after it, deep down or at the top.
TEST_F(SearchDifferentialWalk, LinkedFoldersGiveTodaysRowsInTodaysOrder) {
  struct Layout {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link -> folder it points at
  };
  const std::vector<Layout> layouts = {
      {"no links", {}},
      {"a later folder links back", {{"c/to-a", "a"}}},
      {"an earlier folder links ahead", {{"a/b/to-c", "c"}}},
      {"a link at the top", {{"top", "c/d"}}},
      {"a loop", {{"c/d/e/up", "c"}}},
      {"a link back to the library itself", {{"a/b/home", ""}}},
      {"two links at the top to one folder", {{"first", "c/d"}, {"second", "c/d"}}},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    fs::remove_all(root);
    Corpus corpus(47);
    write_corpus(corpus, 120);
    for (const auto& [link, target] : layout.links) {
      fs::create_directories((root / link).parent_path());
      fs::create_directories(root / target);
      fs::create_directory_symlink(root / target, root / link);
    }
    for (int q = 0; q < 8; ++q) {
      const std::string query = corpus.query();
      expect_same(ours(root, query, kComparisonBudget), theirs(root, query, kComparisonBudget), query);
    }
  }
}

// Notes each in one script, as a library of Russian, Greek, Chinese and Japanese, or French and
// German notes holds them, with capitals of those scripts: words, their capitals and misspellings
// of them must find today's rows in today's order.
TEST_F(SearchDifferentialWalk, MixedScriptNotesGiveTodaysRowsInTodaysOrder) {
  const std::vector<std::vector<std::string>> scripts = {
      {"\u0431\u0438\u0431\u043b\u0438\u043e\u0442\u0435\u043a\u0430", "\u0411\u0418\u0411\u041b\u0418\u041e\u0422\u0415\u041a\u0410", "\u0440\u0435\u043a\u0430", "\u0420\u0435\u043a\u0430",
       "\u0451\u043b\u043a\u0430", "\u0401\u043b\u043a\u0430", "\u0432\u0441\u0442\u0440\u0435\u0447\u0430", "\u0437\u0430\u043c\u0435\u0442\u043a\u0430"},
      {"\u03b2\u03b9\u03b2\u03bb\u03b9\u03bf\u03b8\u03ae\u03ba\u03b7", "\u0392\u0399\u0392\u039b\u0399\u039f\u0398\u0389\u039a\u0397", "\u03bf\u03b4\u03cc\u03c2", "\u039f\u0394\u039f\u03a3",
       "\u03c3\u03b7\u03bc\u03b5\u03af\u03c9\u03c3\u03b7", "\u03a3\u03c9\u03ba\u03c1\u03ac\u03c4\u03b7\u03c2", "\u03bb\u03cc\u03b3\u03bf\u03c2", "\u03c8\u03c5\u03c7\u03ae"},
      {"\u56f3\u66f8\u9928", "\u6771\u4eac", "\u4f1a\u8b70", "\u30e1\u30e2", "\u30d7\u30ed\u30b8\u30a7\u30af\u30c8", "\uc11c\uc6b8", "\u8a08\u753b\u3002", "\u30ce\u30fc\u30c8"},
      {"biblioth\u00e8que", "BIBLIOTH\u00c8QUE", "\u00dcbung", "\u00fcbung", "stra\u00dfe", "Gr\u00f6\u00dfe", "\u0142\u00f3d\u017a", "\u0141\u00d3D\u0179"},
  };
  std::mt19937 rng(59);
  auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::vector<std::string> folders = {"", "\u0430", "\u0430/\u03b2", "\u6771", "d/e"};
  for (int i = 0; i < 240; ++i) {
    const auto& words = scripts[i % scripts.size()];
    std::string text;
    for (std::size_t w = 0, n = 5 + below(60); w < n; ++w) text += words[below(words.size())] + (below(9) ? " " : "\n");
    testing::write_file(root / folders[below(folders.size())] / ("n" + std::to_string(i) + ".md"), text);
  }
  const std::vector<std::string> queries = {
      "\u0431\u0438\u0431\u043b\u0438\u043e\u0442\u0435\u043a\u0430", "\u0411\u0418\u0411\u041b\u0418\u041e\u0422\u0415\u041a\u0410", "\u0431\u0438\u0431\u043b\u0438\u0435\u0442\u0435\u043a\u0430",
      "\u0434\u0438\u0440\u0438\u0436\u0430\u0431\u043b\u044c", "\u0435\u043b\u043a\u0430", "\u03b2\u03b9\u03b2\u03bb\u03b9\u03bf\u03b8\u03ae\u03ba\u03b7", "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c3",
      "\u03c3\u03b7\u03bc\u03b9\u03af\u03c9\u03c3\u03b7", "\u56f3\u66f8\u9928", "\u98db\u884c\u8239", "\u30d7\u30ed\u30b8\u30a7\u30af\u30c8", "BIBLIOTH\u00c8QUE",
      "bibliotheque", "strasse", "\u0142\u00f3dz", "\u0440\u0435\u043a\u0430 \u0432\u0441\u0442\u0440\u0435\u0447\u0430",
  };
  std::size_t rows = 0;
  for (const auto& query : queries) {
    const Answer want = theirs(root, query, kComparisonBudget);
    rows += want.rows.size();
    expect_same(ours(root, query, kComparisonBudget), want, query);
  }
  EXPECT_GT(rows, 300u);
}

// A file is checked as UTF-8 and for the characters that lower-case irregularly sixteen bytes
// at a time: characters well formed or not, cut short by the end of the text or not, must give
// today's rows wherever they stand against the edges of those blocks, of the word scan's
// 64-byte blocks and of the check's early end after 1,024 bytes.
TEST_F(SearchDifferentialWalk, CharactersAcrossBlockEdgesGiveTodaysRows) {
  const std::vector<std::string> sequences = {
      // well formed: two, three and four bytes, the highest of three and four, and the three
      // characters whose lower case is irregular (the dotted I, the Kelvin sign, the capital sigma)
      "\u00e9", "\u6771", "\U0001F642", "\uD7FF", "\U0010FFFF", "\u0130", "\u212A", "\u03a3",
      // not: a lone continuation, overlong forms, a lead without its continuation, a surrogate,
      // above U+10FFFF, bytes that never occur, and a sequence cut short
      "\x80", "\xC0\x80", "\xC1\xBF", "\xC2", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF",
      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\xE2\x84", "\xF0\x9F\x99", "\xC3\xA9\xA9",
  };
  int n = 0;
  for (std::size_t before : {0, 1, 13, 14, 15, 16, 17, 46, 61, 62, 63, 64, 65, 1005, 1006, 1007, 1008, 1009, 1023, 1024}) {
    for (const auto& seq : sequences) {
      const std::string filler = std::string(before, 'x');
      // Inside the text, at its very end, where a cut sequence ends the file, and after another
      // irregular character met first.
      const fs::path dir = root / ("at" + std::to_string(before));
      testing::write_file(dir / ("n" + std::to_string(n++) + ".md"), filler + seq + " needle istanbul");
      testing::write_file(dir / ("n" + std::to_string(n++) + ".md"), "needle " + filler + seq);
      testing::write_file(dir / ("n" + std::to_string(n++) + ".md"), "\u03a3 needle " + filler + seq + " \u0130");
    }
  }
  std::size_t rows = 0;
  for (const std::string query : {"needle", "needel", "k", "istanbul", "\u03c3", "ne", "\u03c3 needle", "i\u0307"}) {
    const Answer want = theirs(root, query, kComparisonBudget);
    rows += want.rows.size();
    expect_same(ours(root, query, kComparisonBudget), want, query);
  }
  EXPECT_GT(rows, 500u);
}

// Readers read the files of the folder's first parts (a run of the root's files, or the subtree
// of one of its folders) while later parts are still being walked: many parts of every size,
// empty ones, root files between folders and a deep subtree, with budgets that end the phase
// inside a part, must give today's rows in today's order.
TEST_F(SearchDifferentialWalk, FilesReadWhileTheWalkGoesOnGiveTodaysRows) {
  Corpus corpus(61);
  int n = 0;
  for (int part = 0; part < 60; ++part) {
    const std::size_t files = part % 7 == 3 ? 0 : corpus.below(part % 5 == 0 ? 90 : 12);
    const fs::path dir = part % 4 == 1 ? root : root / ("p" + std::to_string(part));
    fs::create_directories(dir);
    for (std::size_t i = 0; i < files; ++i) {
      const fs::path at = part % 9 == 0 ? dir / "deep" / "er" / std::to_string(i % 3) : dir;
      testing::write_file(at / ("n" + std::to_string(n++) + ".md"), corpus.text(30) + (i % 5 == 0 ? " recieve" : ""));
    }
  }
  for (const std::string query : {"recieve", "notes lantren", "cats", "\u0130stanbul the"}) {
    const std::uint64_t needed = theirs(root, query, kComparisonBudget).comparisons;
    for (std::uint64_t budget : {std::uint64_t{0}, needed / 5, needed / 2, needed - 1, kComparisonBudget}) {
      expect_same(ours(root, query, budget), theirs(root, query, budget), query + " with budget " + std::to_string(budget));
    }
  }
}

// Every budget from none to more than the walk needs, so the phase ends before, inside and after
// each file in turn; the rows up to the cut and the exact rows after it must stay today's. Queries
// of one to six typo-tolerant words: a word compared for several of them is paid for once each.
TEST_F(SearchDifferentialWalk, TheBudgetEndsThePhaseWhereItDidToday) {
  Corpus corpus(23);
  write_corpus(corpus, 30);
  for (const std::string query : {"recieve", "notes lantren", "teh \u0130stanbul", "thistle notes lantren recieve",
                                  "cats note thistle recieve kelvin brown"}) {
    const std::uint64_t needed = theirs(root, query, kComparisonBudget).comparisons;
    ASSERT_GT(needed, 0u) << query;
    for (std::uint64_t budget = 0; budget <= needed + 1; budget += 1 + needed / 150) {
      expect_same(ours(root, query, budget), theirs(root, query, budget), query + " with budget " + std::to_string(budget));
    }
  }
}

// The files a reader passed over, guessing the phase closed, are decided by the merge, which
// claims their pairs in the joined logs, taking a pair from a later file that logged it: with
// every other file left so, the budget and the cap must still cut where they did today.
TEST_F(SearchDifferentialWalk, FilesTheMergeDecidesItselfPayAsToday) {
  Corpus corpus(29);
  write_corpus(corpus, 60);
  for (int i = 0; i < 230; ++i) testing::write_file(root / "z" / ("r" + std::to_string(i) + ".md"), corpus.text(6) + " recieve");
  set_search_readers_leave_typo_phase(true);
  for (const std::string query : {"recieve", "notes lantren", "thistle notes lantren recieve"}) {
    const std::uint64_t needed = theirs(root, query, kComparisonBudget).comparisons;
    for (std::uint64_t budget : {std::uint64_t{0}, needed / 3, needed - 1, needed, kComparisonBudget}) {
      expect_same(ours(root, query, budget), theirs(root, query, budget), query + " with budget " + std::to_string(budget));
    }
  }
}

// More typo-tolerant candidates than the cap, with exact rows among them before and after the
// 200th; and a budget that runs out right around it.
TEST_F(SearchDifferentialWalk, TheCapOf200TypoRowsFallsWhereItDidToday) {
  Corpus corpus(31);
  for (int i = 0; i < 320; ++i) {
    const std::string word = i % 7 == 0 ? "receive" : i % 3 == 0 ? "RECEIVE" : corpus.misspell("receive");
    testing::write_file(root / (i % 2 ? "x" : "y") / ("r" + std::to_string(i) + ".md"), corpus.text(8) + " " + word);
  }
  const std::string query = "recieve";
  const Answer full = theirs(root, query, kComparisonBudget);
  ASSERT_EQ(full.fuzzy_hits, kMaxFuzzyHits);
  expect_same(ours(root, query, kComparisonBudget), full, "cap");
  for (std::uint64_t budget : {full.comparisons - 1, full.comparisons, full.comparisons + 1}) {
    expect_same(ours(root, query, budget), theirs(root, query, budget), "cap with budget " + std::to_string(budget));
  }
}

}  // namespace
}  // namespace vellumly::index
