/*
 * Serves the commands that list, store and delete prompt texts in the index: overrides keyed by
 * generation type and whole templates keyed by id. A command reads its arguments, then opens the
 * index and runs one statement inside answer(). Storing again under a known template id updates
 * that template but keeps its creation time. Input rules are checked before the statement is
 * prepared, so refused input writes nothing. The lists leave out rows whose columns have an
 * unexpected type.
 */
#include "index/templates.hpp"

#include <array>

#include "common/unicode.hpp"
#include "index/index_db.hpp"
#include "index/rows.hpp"

namespace vellumly::index {

using core::Json;

namespace {

// Compared byte for byte, so "Quiz" is not accepted. The array's size has to grow with a new kind.
constexpr std::array<std::string_view, 4> kOutputKinds = {"quiz", "diagram", "document", "flashcards"};
// Characters a template name may not hold (they are refused in file names on some systems).
constexpr std::string_view kForbiddenNameChars = "/\\:*?\"<>|";

// On a first save ?9 fills both times. On a conflict, excluded stands for the values that could
// not be inserted, and created_at is missing from the update on purpose: saved at 100 and again at
// 250, a template has created_at 100 and updated_at 250. INSERT OR REPLACE would lose the 100.
constexpr std::string_view kSaveTemplate =
    "INSERT INTO custom_templates(id, name, description, icon, color, output, prompt, web, created_at, updated_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)\n"
    "         ON CONFLICT(id) DO UPDATE SET\n"
    "           name = excluded.name, description = excluded.description,\n"
    "           icon = excluded.icon, color = excluded.color,\n"
    "           output = excluded.output, prompt = excluded.prompt,\n"
    "           web = excluded.web, updated_at = excluded.updated_at";

// Trims only for the test; a text that passes is stored with its outer white space.
bool blank(std::string_view text) { return common::trim_unicode_whitespace(text).empty(); }

}  // namespace

// The order of the checks decides the message: with both id and name blank, the user reads about
// the id.
std::optional<std::string> template_refusal(const CustomTemplateInput& tpl) {
  if (blank(tpl.id)) return "Template id cannot be empty.";
  if (blank(tpl.name)) return "Give the template a name.";
  // The search goes byte by byte. This cannot hit the inside of a multi-byte UTF-8 character, as
  // the forbidden characters are ASCII. The message below spells out the same set and must change
  // with it.
  if (tpl.name.find_first_of(kForbiddenNameChars) != std::string::npos) {
    return "Template names cannot contain / \\ : * ? \" < > or |.";
  }
  if (blank(tpl.prompt)) return "Template instructions cannot be empty.";
  bool known = false;
  for (auto kind : kOutputKinds) known = known || tpl.output == kind;
  if (!known) return "Unknown output type.";
  // Description, icon and color have no rule and may be empty.
  return std::nullopt;
}

core::Reply list_template_overrides(core::Call& call) {
  return answer([&]() -> core::Reply {
    Database& db = open_index_db(call.app());
    Statement st = prepare(db, "SELECT gen_type, prompt, updated_at FROM template_overrides ORDER BY gen_type ASC");
    auto rows = read_rows(
        st,
        [](const Statement& s) {
          // The indexes follow the SELECT's column order. A NULL or a wrong type throws RowError,
          // which costs the list this one row.
          return Json{{"gen_type", column_text(s, 0)}, {"prompt", column_text(s, 1)}, {"updated_at", column_int(s, 2)}};
        },
        RowPolicy::Lenient);
    return Json(std::move(rows));
  });
}

core::Reply set_template_override(core::Call& call) {
  auto gen_type = call.arg<std::string>("genType");
  auto prompt = call.arg<std::string>("prompt");
  return answer([&]() -> core::Reply {
    Database& db = open_index_db(call.app());
    std::int64_t now = now_seconds();
    // Comes after the open, so a database that cannot be opened is reported before a blank prompt.
    if (blank(prompt)) throw IndexError("Template text cannot be empty.");
    // Replacing the whole row is enough here, since all three columns are given anew and no
    // creation time has to survive.
    Statement st =
        prepare(db, "INSERT OR REPLACE INTO template_overrides(gen_type, prompt, updated_at) VALUES (?1, ?2, ?3)");
    st.bind(1, gen_type).bind(2, prompt).bind(3, now);
    st.run();
    return Json(nullptr);
  });
}

core::Reply delete_template_override(core::Call& call) {
  auto gen_type = call.arg<std::string>("genType");
  return answer([&]() -> core::Reply {
    Database& db = open_index_db(call.app());
    // A DELETE that matches no row is no error in SQLite, so removing an absent override also
    // answers null.
    Statement st = prepare(db, "DELETE FROM template_overrides WHERE gen_type = ?1");
    st.bind(1, gen_type);
    st.run();
    return Json(nullptr);
  });
}

core::Reply list_custom_templates(core::Call& call) {
  return answer([&]() -> core::Reply {
    Database& db = open_index_db(call.app());
    Statement st = prepare(db,
                           "SELECT id, name, description, icon, color, output, prompt, web, created_at, updated_at "
                           "FROM custom_templates ORDER BY created_at ASC");
    auto rows = read_rows(
        st,
        [](const Statement& s) {
          // web is kept as an integer and goes out as a boolean, matching the 1 or 0 bound when
          // saving.
          return Json{{"id", column_text(s, 0)},          {"name", column_text(s, 1)},
                      {"description", column_text(s, 2)}, {"icon", column_text(s, 3)},
                      {"color", column_text(s, 4)},       {"output", column_text(s, 5)},
                      {"prompt", column_text(s, 6)},      {"web", column_int(s, 7) != 0},
                      {"created_at", column_int(s, 8)},   {"updated_at", column_int(s, 9)}};
        },
        RowPolicy::Lenient);
    return Json(std::move(rows));
  });
}

core::Reply save_custom_template(core::Call& call) {
  auto tpl = call.arg<CustomTemplateInput>("tpl");
  return answer([&]() -> core::Reply {
    // The index opens first, so an unusable database is reported even for input that breaks a rule.
    Database& db = open_index_db(call.app());
    std::int64_t now = now_seconds();
    // Throws before anything is prepared, with the refusal's sentence as the error text.
    if (auto refusal = template_refusal(tpl)) throw IndexError(*refusal);
    Statement st = prepare(db, kSaveTemplate);
    st.bind(1, tpl.id).bind(2, tpl.name).bind(3, tpl.description).bind(4, tpl.icon).bind(5, tpl.color);
    st.bind(6, tpl.output).bind(7, tpl.prompt).bind(8, std::int64_t{tpl.web ? 1 : 0}).bind(9, now);
    st.run();
    return Json(nullptr);
  });
}

core::Reply delete_custom_template(core::Call& call) {
  auto id = call.arg<std::string>("id");
  return answer([&]() -> core::Reply {
    Database& db = open_index_db(call.app());
    // The creation time goes with the row: saving the same id afterwards inserts it afresh.
    Statement st = prepare(db, "DELETE FROM custom_templates WHERE id = ?1");
    st.bind(1, id);
    st.run();
    return Json(nullptr);
  });
}

}  // namespace vellumly::index
