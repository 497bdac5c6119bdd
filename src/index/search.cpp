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
  for (const auto& hit : ctx.results) {
    rows.push_back(core::Json{{"path", hit.path}, {"name", hit.name}, {"snippet", hit.snippet}, {"fuzzy", hit.fuzzy}});
  }
  return rows;
}

}  // namespace vellumly::index
