/*
 * Builds a DialogRequest from a call's JSON arguments; absent or null options leave the request at
 * its defaults, apart from the save flag.
 */
#include "shell/plugins.hpp"
#include "shell/window_host.hpp"

namespace vellumly::shell {

namespace {

std::string optional_string(const json::Value& options, std::string_view key) {
  // Absent and null both give an empty string, so the caller can't tell a missing title from an
  // empty one.
  const json::Value* v = options.find(key);
  if (!v || v->is_null()) return {};
  return json::decode<std::string>(*v);
}

bool optional_bool(const json::Value& options, std::string_view key) {
  const json::Value* v = options.find(key);
  if (!v || v->is_null()) return false;
  return json::decode<bool>(*v);
}

}  // namespace

DialogRequest dialog_request(const json::Value& args, bool save) {
  DialogRequest r;
  r.save = save;
  const json::Value* options = args.find("options");
  if (!options || options->is_null()) return r;
  if (!options->is_object()) throw json::Error("invalid type: " + options->unexpected() + ", expected a map", std::nullopt);
  r.title = optional_string(*options, "title");
  r.default_path = optional_string(*options, "defaultPath");
  // A save request keeps the defaults of both flags, even when the arguments carry them.
  if (!save) {
    r.directory = optional_bool(*options, "directory");
    r.multiple = optional_bool(*options, "multiple");
  }
  if (const json::Value* filters = options->find("filters"); filters && !filters->is_null()) {
    for (const auto& f : json::decode<std::vector<json::Value>>(*filters)) {
      // One entry that is not an object throws, so the whole request is dropped, not just that
      // filter. Entries keep their order.
      if (!f.is_object()) throw json::Error("invalid type: " + f.unexpected() + ", expected a map", std::nullopt);
      FileFilter filter;
      filter.name = json::decode<std::string>(*require(f, "name"));
      filter.extensions = json::decode<std::vector<std::string>>(*require(f, "extensions"));
      r.filters.push_back(std::move(filter));
    }
  }
  return r;
}

}  // namespace vellumly::shell
