/*
 * Answers the page's small plugin calls by matching the whole operation name: the version, name
 * and identifier come straight from the context, and a folder is chosen by a numeric code. A name
 * that matches nothing gets an error outcome.
 */
#include "shell/plugins.hpp"

#include "platform/dirs.hpp"

namespace vellumly::shell {

using core::Outcome;

const json::Value* require(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  if (!v) throw json::Error("missing field `" + std::string(key) + "`", std::nullopt);
  return v;
}

Outcome run_shell_plugin(const AppContext& context, core::App& app, const std::string& name, const json::Value& args) {
  if (name == "plugin:app|version") return Outcome::ok(context.version);
  if (name == "plugin:app|name") return Outcome::ok(context.product_name);
  if (name == "plugin:app|identifier") return Outcome::ok(context.identifier);
  if (name == "plugin:path|resolve_directory") {
    auto code = json::decode<int>(*require(args, "directory"));
    std::optional<std::filesystem::path> dir;
    if (code == kDirectoryHome) dir = app.settings().home_dir;
    else if (code == kDirectoryDownload) dir = platform::download_dir();
    else return Outcome::error("unknown path");
    // A known code whose folder is not set answers with the same text as an unknown code.
    if (!dir) return Outcome::error("unknown path");
    return Outcome::ok(dir->string());
  }
  return Outcome::error("The operation " + name + " is not available in this build of Vellumly yet.");
}

}  // namespace vellumly::shell
