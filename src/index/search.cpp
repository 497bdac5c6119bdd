#include "index/search.hpp"

#include "index/fuzzy.hpp"

namespace vellumly::index {

core::Reply search_workspace(core::Call& call) {
  auto path = call.arg<std::string>("path");
  auto query = call.arg<std::string>("query");
  core::Json rows = core::Json::array();
  SearchContext ctx;
  if (!prepare_search(query, ctx)) return rows;
  fuzzy_search_dir(path, ctx);
  // Every note may be a row: the texts are moved, not copied, into the answer.
  rows.get_ref<core::Json::array_t&>().reserve(ctx.results.size());
  for (auto& hit : ctx.results) {
    core::Json row = core::Json::object();
    row["path"] = std::move(hit.path);
    row["name"] = std::move(hit.name);
    row["snippet"] = std::move(hit.snippet);
    row["fuzzy"] = hit.fuzzy;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vellumly::index
