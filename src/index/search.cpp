#include "index/search.hpp"

#include "index/workspace_search.hpp"

namespace vellumly::index {

namespace {

// The rows of one search, and whether its typo-tolerant part ran out of budget.
core::Json run_search(core::Call& call, bool& typo_stopped_early) {
  auto path = call.arg<std::string>("path");
  auto query = call.arg<std::string>("query");
  core::Json rows = core::Json::array();
  SearchContext ctx;
  typo_stopped_early = false;
  if (!prepare_search(query, ctx)) return rows;
  fuzzy_search_dir(path, ctx);
  typo_stopped_early = ctx.typo_stopped_early;
  // Every note may be a row: the texts are moved, not copied, into the answer.
  rows.get_ref<core::Json::array_t&>().reserve(ctx.results.size());
  for (auto& hit : ctx.results) {
    core::Json row = core::Json::object();
    // Its four keys at once: growing each row one key at a time costs as much as the rest of a
    // large answer's rows.
    row.get_ref<core::Json::object_t&>().reserve(4);
    row["path"] = std::move(hit.path);
    row["name"] = std::move(hit.name);
    row["snippet"] = std::move(hit.snippet);
    row["fuzzy"] = hit.fuzzy;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

core::Reply search_workspace(core::Call& call) {
  bool stopped = false;
  return run_search(call, stopped);
}

core::Reply search_workspace_report(core::Call& call) {
  bool stopped = false;
  core::Json rows = run_search(call, stopped);
  core::Json out = core::Json::object();
  out["rows"] = std::move(rows);
  out["typo_stopped_early"] = stopped;
  return out;
}

}  // namespace vellumly::index
