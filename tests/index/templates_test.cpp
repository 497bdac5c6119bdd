/*
 * Checks the template rules by calling template_refusal directly, then the storage commands
 * through the fixture. Prompt overrides are keyed by generation type and custom templates by id,
 * and saving under an existing key replaces the entry. The last test shows that the index is
 * opened before the rules are applied.
 */
#include "index/templates.hpp"

#include <gtest/gtest.h>

#include "index_fixture.hpp"

namespace vellumly::index::testing {
namespace {

using Templates = IndexFixture;

// The defaults satisfy the rules, so a test only names the fields it wants to vary.
Json tpl(const std::string& id, const std::string& name, const std::string& output = "quiz",
         const std::string& prompt = "Do it") {
  return {{"id", id},         {"name", name},     {"description", ""}, {"icon", ""},
          {"color", ""},      {"output", output}, {"prompt", prompt},  {"web", true}};
}

// The first broken rule decides the message: id, blank name, forbidden characters in the name,
// prompt, then output. Thus "a/b" with an empty prompt and output "nope" reports the name.
TEST(TemplateRefusal, RulesApplyInOrder) {
  auto make = [](std::string id, std::string name, std::string prompt, std::string output) {
    CustomTemplateInput t;
    t.id = id;
    t.name = name;
    t.prompt = prompt;
    t.output = output;
    return t;
  };
  struct Case {
    CustomTemplateInput input;
    std::optional<std::string> refusal;
  };
  const std::string names = "Template names cannot contain / \\ : * ? \" < > or |.";
  // Blank checks ignore surrounding whitespace, including the no-break space, whereas the output
  // type must match exactly: "Quiz" and " quiz" are both unknown.
  const std::vector<Case> cases = {
      {make("id", "Name", "p", "quiz"), std::nullopt},
      {make("id", " Name ", " p ", "flashcards"), std::nullopt},
      {make("", "", "", "nope"), "Template id cannot be empty."},
      {make(" \u00a0\n", "Name", "p", "quiz"), "Template id cannot be empty."},
      {make("id", "   ", "p", "quiz"), "Give the template a name."},
      {make("id", "a/b", "", "nope"), names},
      {make("id", "a\\b", "p", "quiz"), names},
      {make("id", "what?", "p", "quiz"), names},
      {make("id", "say \"hi\"", "p", "quiz"), names},
      {make("id", "a|b", "p", "quiz"), names},
      {make("id", "Name", "\n\t ", "quiz"), "Template instructions cannot be empty."},
      {make("id", "Name", "p", "Quiz"), "Unknown output type."},
      {make("id", "Name", "p", " quiz"), "Unknown output type."},
      {make("id", "Name", "p", ""), "Unknown output type."},
  };
  for (const auto& c : cases) EXPECT_EQ(template_refusal(c.input), c.refusal) << c.input.name;
  // Guards the escaping in the literal above: the backslash and the quote each count as one
  // character.
  EXPECT_EQ(names.size(), 51u);
}

TEST_F(Templates, OverridesAreSetReplacedListedAndDeleted) {
  EXPECT_EQ(fails("set_template_override", {{"genType", "quiz"}, {"prompt", " \n\t "}}), "Template text cannot be empty.");
  ok("set_template_override", {{"genType", "quiz"}, {"prompt", "first"}});
  // Replaces "first" and must keep its outer spaces, since trimming serves only the emptiness
  // check.
  ok("set_template_override", {{"genType", "quiz"}, {"prompt", "  second  "}});
  ok("set_template_override", {{"genType", "Zebra"}, {"prompt", "z"}});
  auto list = ok("list_template_overrides");
  ASSERT_EQ(list.size(), 2u);
  // Upper case sorts ahead of lower case, so "Zebra" precedes "quiz".
  EXPECT_EQ(list[0]["gen_type"], Json("Zebra"));
  EXPECT_EQ(list[1]["prompt"], Json("  second  "));
  EXPECT_EQ(list[1].size(), 3u);
  EXPECT_TRUE(list[1]["updated_at"].is_number_integer());
  ok("delete_template_override", {{"genType", "quiz"}});
  // Deleting an entry that is already gone still succeeds with null.
  EXPECT_EQ(ok("delete_template_override", {{"genType", "quiz"}}), Json(nullptr));
  EXPECT_EQ(ok("list_template_overrides").size(), 1u);
}

TEST_F(Templates, SavingAgainKeepsTheCreationTime) {
  EXPECT_EQ(fails("save_custom_template", {{"tpl", tpl("t1", "Bad/Name")}}),
            "Template names cannot contain / \\ : * ? \" < > or |.");
  // The refused save must not have left a row behind.
  EXPECT_EQ(ok("list_custom_templates"), Json::array());
  ok("save_custom_template", {{"tpl", tpl("t1", "First")}});
  {
    Database d = db();
    // Both times are set to a known old value, so the next save can be seen to move updated_at
    // while created_at stays 5, however quickly the calls follow each other.
    d.exec("UPDATE custom_templates SET created_at = 5, updated_at = 5");
  }
  Json second = tpl("t1", "Renamed", "diagram");
  second["web"] = false;
  ok("save_custom_template", {{"tpl", second}});
  ok("save_custom_template", {{"tpl", tpl("t2", "Other", "document")}});
  auto list = ok("list_custom_templates");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], Json("t1"));
  EXPECT_EQ(list[0]["name"], Json("Renamed"));
  EXPECT_EQ(list[0]["output"], Json("diagram"));
  EXPECT_EQ(list[0]["web"], Json(false));
  EXPECT_EQ(list[0]["created_at"], Json(5));
  EXPECT_GT(list[0]["updated_at"].get<std::int64_t>(), 5);
  EXPECT_EQ(list[1]["web"], Json(true));
  // A first save gives both columns the same time.
  EXPECT_EQ(list[1]["created_at"], list[1]["updated_at"]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : list[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "icon", "color", "output", "prompt", "web",
                                            "created_at", "updated_at"}));
  ok("delete_custom_template", {{"id", "t1"}});
  EXPECT_EQ(ok("delete_custom_template", {{"id", "t1"}}), Json(nullptr));
  EXPECT_EQ(ok("list_custom_templates").size(), 1u);

  Json missing = tpl("t3", "x");
  // The web flag has no default: leaving it out is an argument error, not false.
  missing.erase("web");
  EXPECT_EQ(fails("save_custom_template", {{"tpl", missing}}),
            "invalid args `tpl` for command `save_custom_template`: missing field `web`");
}

TEST_F(Templates, AnUnopenableIndexIsReportedBeforeTheRules) {
  // A plain file where the data folder belongs makes opening the index fail with ENOTDIR. The
  // inputs break the template rules too, so the message shows which check comes first.
  vellumly::testing::write_file(home.app_data(), "not a folder");
  EXPECT_EQ(fails("save_custom_template", {{"tpl", tpl("", "")}}), "Not a directory (os error 20)");
  EXPECT_EQ(fails("set_template_override", {{"genType", "g"}, {"prompt", ""}}), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace vellumly::index::testing
