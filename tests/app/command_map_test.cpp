// The front end's typed command map (frontend/src/base/bridge/commands.ts) must name exactly the
// commands of the table, each with the same place (sync or async): the page types every call by
// it, so a command missing there cannot be called and one that is not in the table would fail.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "app/commands.hpp"

namespace vellumly::app {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Entries are written one a line: "  name: sync<...>()," or "  name: async<...>(),".
std::map<std::string, std::string> map_entries(const std::string& source) {
  std::map<std::string, std::string> out;
  static const std::regex entry(R"(\n  ([a-z0-9_]+): (sync|async)(<|\())");
  for (auto it = std::sregex_iterator(source.begin(), source.end(), entry); it != std::sregex_iterator(); ++it) {
    auto [_, inserted] = out.emplace((*it)[1].str(), (*it)[2].str());
    EXPECT_TRUE(inserted) << "named twice in the map: " << (*it)[1].str();
  }
  return out;
}

TEST(CommandMap, ReadsEntriesTheWayTheyAreWritten) {
  auto entries = map_entries("const COMMANDS = {\n  // a heading\n  read_file: sync<Path, string>(),\n"
                             "  stop_workspace_watch: sync(),\n  index_stale: async<{ beforeMtime: number }, X[]>(),\n"
                             "    nested_key: sync(),\n};\n");
  std::map<std::string, std::string> expected = {
      {"read_file", "sync"}, {"stop_workspace_watch", "sync"}, {"index_stale", "async"}};
  EXPECT_EQ(entries, expected);
}

TEST(CommandMap, NamesEveryCommandOfTheTableWithItsPlace) {
  const std::string source = read_text(VELLUMLY_FRONTEND_COMMAND_MAP);
  ASSERT_FALSE(source.empty()) << "cannot read " << VELLUMLY_FRONTEND_COMMAND_MAP;
  auto entries = map_entries(source);
  for (const auto& command : command_table()) {
    const std::string name(command.name);
    auto found = entries.find(name);
    if (found == entries.end()) {
      ADD_FAILURE() << "missing from the front end's map: " << name;
      continue;
    }
    EXPECT_EQ(found->second, command.mode == core::Mode::Sync ? "sync" : "async") << name;
    entries.erase(found);
  }
  for (const auto& [name, place] : entries) ADD_FAILURE() << "in the front end's map but not in the table: " << name;
}

}  // namespace
}  // namespace vellumly::app
