/*
 * Checks how filter and sort texts select and order notes, from JSON text to the paths that come
 * out. The fixture stores five notes straight through upsert_note, and its helpers send both texts
 * through the parsers into run_query, so a wrong answer can come from either stage. The query
 * cases share these five notes, so changing one shifts many expected lists. The comparison of
 * property values is also tested by itself, without a database.
 */
#include "index/filters.hpp"

#include <gtest/gtest.h>

#include "index/index_db.hpp"
#include "index/records.hpp"
#include "support/temp_home.hpp"

namespace vellumly::index {
namespace {

struct Note {
  std::string path, title;
  std::int64_t mtime;
  std::vector<std::string> tags;
  std::vector<FrontmatterRow> props;
};

class FilterEngine : public ::testing::Test {
 protected:
  testing::TempHome home;
  // Must stay below home: members are initialised in the order of declaration, and the path comes
  // from home. Teardown runs in reverse, so the connection goes before home does.
  Database db = open_index_db_at(home.app_data());

  void SetUp() override {
    // The odd values carry the cases below: % and _ are wildcards in SQL LIKE, Work and work
    // differ in case alone, " 11 " has blanks around a number, and Done has a status that is
    // present but empty.
    const std::vector<Note> notes = {
        {"notes/daily/plan.md", "Plan", 30, {"work"}, {{"status", "a", 0}, {"status", "b", 1}, {"n", "10.5", 0}}},
        {"journal/my-daily.md", "My daily", 10, {"Work"}, {{"n", " 11 ", 0}, {"rank", "10", 0}}},
        {"x/100%_done.md", "Done", 20, {}, {{"n", "abc", 0}, {"rank", "9", 0}, {"status", "", 0}}},
        {"x/nine.md", "nine", 40, {"work"}, {{"n", "9", 0}, {"rank", "100", 0}}},
        {"x/ten.md", "  ", 50, {}, {{"n", "10", 0}, {"n", "1e3", 1}}},
    };
    for (const auto& n : notes) {
      UpsertPayload p;
      p.note = {n.path, n.title, n.mtime, 0};
      p.tags = n.tags;
      p.frontmatter = n.props;
      upsert_note(db, p);
    }
  }

  // Keeps the order run_query returns, so comparisons check the sort as well as the selection.
  std::vector<std::string> paths(const std::string& filters, const std::string& sort = "{}") {
    std::vector<std::string> out;
    for (const auto& r : run_query(db, parse_filters_spec(filters), parse_sort_spec(sort))) out.push_back(r.path);
    return out;
  }
  // The fixed text at the end differs from the expected messages, so a query that wrongly succeeds
  // shows up as a mismatch.
  std::string failure(const std::string& filters, const std::string& sort = "{}") {
    try {
      paths(filters, sort);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no failure)";
  }
};

TEST_F(FilterEngine, FiltersSelectTheRightNotes) {
  using V = std::vector<std::string>;
  // Stored titles compare as bytes, so the full order is ten (two blanks), done, my, plan, nine:
  // lower-case nine comes after the capital P.
  const std::string plan = "notes/daily/plan.md", my = "journal/my-daily.md", done = "x/100%_done.md",
                    nine = "x/nine.md", ten = "x/ten.md";
  struct Case {
    std::string name, filters;
    V expected;  // sorted by title, then path
  };
  // A comparison holds when one of the note's values passes. For gt 10, plan passes with 10.5, my
  // with 11 once trimmed, done because abc is compared as bytes, and ten through its second value
  // 1e3, though its first is equal; nine has 9 and drops out. For neq a, plan passes through b,
  // and notes with no status are left out. isEmpty takes a missing property and a blank value
  // alike.
  const std::vector<Case> cases = {
      {"everything", "{}", {ten, done, my, plan, nine}},
      {"tag is exact", R"({"filters":[{"kind":"tag","tag":"work"}]})", {plan, nine}},
      {"path prefix anywhere, any ASCII case", R"({"filters":[{"kind":"path","prefix":"Daily"}]})", {my, plan}},
      {"path prefix with % and _ literally", R"({"filters":[{"kind":"path","prefix":"100%_"}]})", {done}},
      {"empty prefix", R"({"filters":[{"kind":"path","prefix":""}]})", {ten, done, my, plan, nine}},
      {"eq any of several values", R"({"filters":[{"kind":"property","key":"status","op":"eq","value":"b"}]})", {plan}},
      {"neq any value differs", R"({"filters":[{"kind":"property","key":"status","op":"neq","value":"a"}]})", {done, plan}},
      {"contains empty", R"({"filters":[{"kind":"property","key":"status","op":"contains","value":""}]})", {done, plan}},
      {"eq empty", R"({"filters":[{"kind":"property","key":"status","op":"eq","value":""}]})", {done}},
      {"gt mixes numbers and text", R"({"filters":[{"kind":"property","key":"n","op":"gt","value":"10"}]})", {ten, done, my, plan}},
      {"gt exponent", R"({"filters":[{"kind":"property","key":"n","op":"gt","value":"1e2"}]})", {ten, done}},
      {"lt empty keeps nothing", R"({"filters":[{"kind":"property","key":"n","op":"lt","value":""}]})", {}},
      {"isEmpty", R"({"filters":[{"kind":"property","key":"status","op":"isEmpty"}]})", {ten, done, my, nine}},
      {"isNotEmpty", R"({"filters":[{"kind":"property","key":"status","op":"isNotEmpty"}]})", {plan}},
      {"noteList merges and ignores unknown", R"({"filters":[{"kind":"noteList","paths":["x/nine.md","x/nine.md","nope.md"]}]})", {nine}},
      {"match all", R"({"match":"all","filters":[{"kind":"tag","tag":"work"},{"kind":"path","prefix":"x/"}]})", {nine}},
      {"match any", R"({"match":"any","filters":[{"kind":"tag","tag":"Work"},{"kind":"path","prefix":"ten"}]})", {ten, my}},
      {"match ANY is all", R"({"match":"ANY","filters":[{"kind":"tag","tag":"Work"},{"kind":"path","prefix":"ten"}]})", {}},
      {"and without children is everything", R"({"filterTree":{"op":"and"}})", {ten, done, my, plan, nine}},
      {"or without children is nothing", R"({"filterTree":{"op":"or","children":[]}})", {}},
      {"not without children is nothing", R"({"filterTree":{"op":"not"}})", {}},
      {"not one tag", R"({"filterTree":{"op":"not","children":[{"leaf":{"kind":"tag","tag":"work"}}]}})", {ten, done, my}},
      {"a tree wins over the list", R"({"filters":[{"kind":"tag","tag":"none"}],"filterTree":{"leaf":{"kind":"tag","tag":"Work"}}})", {my}},
      {"a null tree is no tree", R"({"filterTree":null,"filters":[{"kind":"tag","tag":"Work"}]})", {my}},
      {"limit", R"({"limit":2})", {ten, done}},
      {"limit 0 and negative", R"({"limit":-3})", {ten, done, my, plan, nine}},
  };
  for (const auto& c : cases) EXPECT_EQ(paths(c.filters), c.expected) << c.name;
}

TEST_F(FilterEngine, Sorting) {
  using V = std::vector<std::string>;
  EXPECT_EQ(paths("{}", R"({"key":"mtime","direction":"Desc"})"), (V{"x/ten.md", "x/nine.md", "notes/daily/plan.md", "x/100%_done.md", "journal/my-daily.md"}));
  // Desc and DESC reverse the order, but descending does not: it is taken as ascending, so the
  // note with mtime 10 comes first.
  EXPECT_EQ(paths("{}", R"({"key":"mtime","direction":"descending"})").front(), "journal/my-daily.md");
  // Property values sort as bytes; notes without the property come last in both directions.
  EXPECT_EQ(paths("{}", R"({"key":"rank"})"), (V{"journal/my-daily.md", "x/nine.md", "x/100%_done.md", "notes/daily/plan.md", "x/ten.md"}));
  // By bytes 10 < 100 < 9, so descending gives done, nine, my. The two notes without a rank are
  // not reversed.
  EXPECT_EQ(paths("{}", R"({"key":"rank","direction":"DESC"})"), (V{"x/100%_done.md", "x/nine.md", "journal/my-daily.md", "notes/daily/plan.md", "x/ten.md"}));
  // A blank stored title sorts first but is shown as the file stem.
  auto rows = run_query(db, parse_filters_spec("{}"), parse_sort_spec("{}"));
  EXPECT_EQ(rows.front().path, "x/ten.md");
  EXPECT_EQ(rows.front().title, "ten");
  EXPECT_EQ(rows.front().mtime, 50);
}

TEST_F(FilterEngine, FaultsAreReportedExactly) {
  // Columns count from 1: in {"limit":1.5} the number fills columns 10 to 12, and the repeated
  // match key ends at column 22. The two messages about a property op carry no position. An op is
  // matched with its case, so EQ is unknown although eq is valid.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {R"({"limit":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 12"},
      {R"({"match":null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"filters":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"match":"all","match":"any"})", "duplicate field `match` at line 1 column 22"},
      {R"([1])", "invalid type: integer `1`, expected a sequence at line 1 column 2"},
      {R"("x")", "invalid type: string \"x\", expected struct FiltersSpec at line 1 column 3"},
      {R"({"filters":[{"kind":"label"}]})", "unknown variant `label`, expected one of `tag`, `path`, `property`, `noteList` at line 1 column 28"},
      {R"({"filters":[{"tag":"x"}]})", "missing field `kind` at line 1 column 23"},
      {R"({"filters":[5]})", "invalid type: integer `5`, expected internally tagged enum ViewFilter at line 1 column 13"},
      {R"({"filterTree":{"op":"and","children":[{"leaf":{"kind":"nope"}}]}})", "data did not match any variant of untagged enum FilterNode at line 1 column 64"},
      {R"({"filters":[{"kind":"property","key":"k","op":"EQ","value":"x"}]})", "unknown property filter op: EQ"},
      {R"({"filterTree":{"op":"or","children":[{"leaf":{"kind":"tag","tag":"a"}},{"leaf":{"kind":"property","key":"k","op":"eq"}}]}})", "property op eq requires a value"},
  };
  for (const auto& [filters, message] : cases) EXPECT_EQ(failure(filters), message) << filters;
}

TEST_F(FilterEngine, NestingLimits) {
  // Each tree level adds an object and an array to the text.
  auto tree = [](int depth, const std::string& leaf) {
    // A tree of depth d opens 1 + 2d levels before its leaf, counting the outer object. Depth 62
    // gives 125, and the one-object leaf makes 126, which is still read.
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open += R"({"op":"and","children":[)";
      close = "]}" + close;
    }
    return R"({"filterTree":)" + open + leaf + close + "}";
  };
  EXPECT_EQ(failure(tree(62, R"({"op":"or"})")), "(no failure)");
  // This leaf adds three levels to the 125: the node, the leaf object and the paths array. That
  // makes 128, which is refused, as is depth 63 with the short leaf (127 + 1). rfind at position 0
  // tests just the start of the message.
  EXPECT_EQ(failure(tree(62, R"({"leaf":{"kind":"noteList","paths":[]}})")).rfind("recursion limit exceeded", 0), 0u);
  EXPECT_EQ(failure(tree(63, R"({"op":"or"})")).rfind("recursion limit exceeded", 0), 0u);
  // The engine's own limit, when a tree arrives deeper than any text allows.
  FilterNode deep;
  FilterNode* n = &deep;
  // The pointer stays valid on the way down because a children list is added to once and never
  // grows after the walk has passed it.
  for (int i = 0; i < 70; ++i) {
    n->children.emplace_back();
    n = &n->children.back();
  }
  FiltersSpec spec;
  spec.filter_tree = deep;
  try {
    // The spec goes in as a value, past the parser and its nesting limit, so the refusal has to
    // come from run_query.
    run_query(db, spec, SortSpec{});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "filter tree is nested too deeply");
  }
}

TEST(PropertyComparison, NumbersWhenBothAreNumbersElseBytes) {
  // Bytes and numbers can disagree: 9 against 10 is -1 by value but would be 1 by bytes, and .5 is
  // above 0.4 though a dot sorts before 0. 1e is not a number, so it is compared with 1 as text
  // and wins by being longer.
  const std::vector<std::tuple<std::string, std::string, int>> cases = {
      {"10.5", "10", 1}, {" 11 ", "10", 1}, {"9", "10", -1}, {"10", "10", 0}, {"abc", "10", 1},
      {"1000", "1e3", 0}, {"x", "inf", 1}, {"5", "inf", -1}, {"", "", 0}, {"ab", "abc", -1},
      {".5", "0.4", 1}, {"5.", "4", 1}, {"1e", "1", 1},
  };
  for (const auto& [row, filter, expected] : cases) EXPECT_EQ(compare_property_values(row, filter), expected) << row << " vs " << filter;
  EXPECT_FALSE(parse_decimal("0x10"));
  EXPECT_FALSE(parse_decimal("1,5"));
  // Blanks around the number are ignored, the no-break space included. This checks that a number
  // came out, not which one.
  EXPECT_TRUE(parse_decimal("\u00a0-2.5E+3 "));
}

}  // namespace
}  // namespace vellumly::index
