// Saved views: named, typed view definitions kept as opaque JSON text.
#pragma once

#include <cstdint>
#include <string>

#include "core/command.hpp"
#include "index/index_db.hpp"

namespace vellumly::index {

struct SavedViewRow {
  std::int64_t id;
  std::string name;
  std::string type;
  std::string definition_json;
};
// (id, name, type, definition_json)
SavedViewRow saved_view_row(const Statement& st);

// Replaces a view's name, type and definition and stamps `updated_at`; an id that names no
// view changes nothing and is no failure.
void update_saved_view(core::App& app, std::int64_t id, const std::string& name, const std::string& view_type,
                       const std::string& definition);

core::Reply views_list(core::Call& call);
core::Reply views_create(core::Call& call);
core::Reply views_update(core::Call& call);
core::Reply views_delete(core::Call& call);

}  // namespace vellumly::index
