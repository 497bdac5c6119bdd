// Root markers and the roots scan on real folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "support.hpp"
#include "test_files.hpp"
#include "vault/roots.hpp"

namespace vellumly::vault {
namespace {

namespace fs = std::filesystem;
using crypto::testing::TempDir;

const Uuid kAccount = *parse_uuid("0a0b0c0d-0e0f-4a1b-8c2d-3e4f5a6b7c8d");
const Uuid kOther = *parse_uuid("cafebabe-0000-4000-8000-000000000000");
// Ids differ in the last byte only, so they sort by the argument. The first byte is set so that
// even id(0) would not be the nil UUID.
Uuid id(std::uint8_t last) {
  Uuid u{};
  u[0] = 0x10;
  u[15] = last;
  return u;
}

using vellumly::vault::testing::put;
using vellumly::vault::testing::slurp;

TEST(RootMarker, WrittenFormAndReadRules) {
  TempDir dir;
  const fs::path folder = dir.path() / "a" / "b";
  ASSERT_TRUE(write_root_marker(folder, id(1), kAccount).ok());
  const std::string id_text = uuid_text(id(1));
  const std::string acc = uuid_text(kAccount);
  EXPECT_EQ(slurp(folder / ".vellumly-root"), R"({"root_id":")" + id_text + R"(","account_id":")" + acc + "\"}");
  EXPECT_TRUE(read_root_marker(folder, id(1), kAccount));
  EXPECT_FALSE(read_root_marker(folder, id(2), kAccount));
  EXPECT_FALSE(read_root_marker(folder, id(1), kOther));

  // A matching marker is left untouched.
  struct stat before{};
  ::stat((folder / ".vellumly-root").c_str(), &before);
  const fs::path marker = folder / ".vellumly-root";
  // Moved back by an hour, so a rewrite would show even where file times are coarse. The time is
  // read back afterwards because the file system may round what was set.
  fs::last_write_time(marker, fs::last_write_time(marker) - std::chrono::hours(1));
  const auto old_time = fs::last_write_time(marker);
  ASSERT_TRUE(write_root_marker(folder, id(1), kAccount).ok());
  EXPECT_EQ(fs::last_write_time(marker), old_time);
  // One entry, the marker: no temporary file stays beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  std::string upper_id = id_text, upper_acc = acc;
  for (auto& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (auto& c : upper_acc) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string plain_id = id_text;
  std::erase(plain_id, '-');
  struct Case {
    std::string text;
    bool matches;
  };
  // The root id is parsed, so braces, the urn form and missing hyphens are accepted, while the
  // account must match as text: upper case or braces make it fail. Key order, surrounding white
  // space and an extra field do not matter, and an array is read by position, root id first. A
  // repeated key is refused even when both values agree, as is text after the closing brace.
  const std::vector<Case> cases = {
      {R"({"account_id":")" + acc + R"(","root_id":")" + id_text + "\"}", true},
      {" \t\n{\"root_id\":\"{" + id_text + "}\",\"account_id\":\"" + acc + "\"}\r\n", true},
      {R"({"root_id":"urn:uuid:)" + id_text + R"(","account_id":")" + acc + "\"}", true},
      {R"({"root_id":")" + upper_id + R"(","account_id":")" + acc + "\"}", true},
      {R"({"root_id":")" + plain_id + R"(","account_id":")" + acc + R"(","extra":[1]})", true},
      {R"([")" + id_text + R"(",")" + acc + "\"]", true},
      {R"({"root_id":")" + id_text + R"(","account_id":")" + upper_acc + "\"}", false},
      {R"({"root_id":")" + id_text + R"(","account_id":"{)" + acc + "}\"}", false},
      {R"({"root_id":")" + id_text + R"(","root_id":")" + id_text + R"(","account_id":")" + acc + "\"}", false},
      {R"({"root_id":")" + id_text + R"(","account_id":")" + acc + "\"}x", false},
      {R"({"root_id":")" + id_text + "\"}", false},
      {R"({"root_id":"nope","account_id":")" + acc + "\"}", false},
      {R"({"root_id":1,"account_id":")" + acc + "\"}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    put(folder / ".vellumly-root", c.text);
    EXPECT_EQ(read_root_marker(folder, id(1), kAccount), c.matches) << c.text;
  }
}

TEST(RootMarker, RootIdReadersShareTheirError) {
  EXPECT_EQ(parse_root_id(json::parse("\"" + uuid_text(id(3)) + "\"")), id(3));
  EXPECT_EQ(parse_marker_fields(json::parse("[\"" + uuid_text(id(4)) + "\",1]").as_array(), 0), id(4));
  // Both texts are valid JSON strings, so the error comes from reading the id and not from the
  // parser.
  for (const char* bad : {R"("nope")", R"("")"}) {
    try {
      parse_root_id(json::parse(bad));
      ADD_FAILURE() << bad;
    } catch (const json::Error& e) {
      EXPECT_EQ(e.message(), "invalid rootId uuid");
    }
  }
}

TEST(RootsScan, DisplayNames) {
  // Device names reserved on Windows are refused in upper or lower case and also with an
  // extension, as in con.md and lpt9.txt, but COM0 and LPT10 are not among them. A final dot or
  // space is refused, and so are control characters, including U+0085, written here as the bytes
  // C2 85. The length limit lies at 200: that many letters pass, 201 do not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Notes", true},        {"COM0", true},        {"LPT10", true},       {std::string(200, 'a'), true},
      {"caf\xc3\xa9", true},  {"", false},           {".", false},          {"..", false},
      {"con.md", false},      {"Notes.", false},     {"Notes ", false},     {"a:b", false},
      {"COM1", false},        {"lpt9.txt", false},   {"aux", false},        {"a\x7f", false},
      {"a\xc2\x85", false},   {"a\x1f", false},      {"a\"b", false},       {std::string(201, 'a'), false},
      {"a/b", false},         {"a\\b", false},       {"a|b", false},        {"a?", false},
  };
  for (const auto& [name, usable] : cases) EXPECT_EQ(display_name_usable(name), usable) << name;
}

// The roots and the index live in the fixture, so a test can scan several times: scan_roots()
// updates roots in place, and the next scan starts from that result.
class Scan : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path home() const { return dir.path() / "Vellumly Sync"; }
  fs::path unrouted() const { return dir.path() / "store" / "Unrouted"; }
  std::vector<VaultRoot> roots;
  VaultIndex index;
  // Returns the ids that got their folder in this scan. A failed scan is reported and gives an
  // empty list, so a test that expects no ids still fails.
  std::vector<Uuid> scan() {
    auto r = scan_roots(roots, index, home(), unrouted(), kAccount);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::vector<Uuid>{};
  }
  // The id must already be in roots. The reference points into the vector, so it must not be kept
  // across a scan or a push_back().
  const VaultRoot& root(const Uuid& u) {
    return *std::find_if(roots.begin(), roots.end(), [&](const VaultRoot& r) { return r.root_id == u; });
  }
};

TEST_F(Scan, HydratesNamesFoldersAndKeepsOrder) {
  // id(2) goes in first, yet id(1) gets the plain name and id(2) becomes "Notes (2)": folders are
  // given out in id order.
  index.roots[id(2)] = {"Notes", 1};
  index.roots[id(1)] = {"Notes", 1};
  index.roots[id(3)] = {"con.md", 1};
  index.roots[id(4)] = {"COM0", 1};
  index.roots[id(5)] = {"Taken", 1};
  index.roots[id(6)] = {"Empty", 1};
  // The nil id is not treated as a root: it is absent from the hydrated list below.
  index.roots[kNilUuid] = {"index", 1};
  // A folder that already holds files is not taken over, so id(5) moves to "Taken (2)"; an
  // existing but empty folder, as for id(6), is used as it is.
  put(home() / "Taken" / "mine.md", "user file");
  fs::create_directories(home() / "Empty");
  put(unrouted() / uuid_text(id(4)) / "sub" / "early.md", "arrived early");

  const auto hydrated = scan();
  EXPECT_EQ(hydrated, (std::vector<Uuid>{id(1), id(2), id(3), id(4), id(5), id(6)}));
  EXPECT_EQ(root(id(1)).local_path, (home() / "Notes").string());
  EXPECT_EQ(root(id(2)).local_path, (home() / "Notes (2)").string());
  // An unusable name gives way to the id as the folder name, while the display name is kept.
  EXPECT_EQ(root(id(3)).local_path, (home() / uuid_text(id(3))).string());
  EXPECT_EQ(root(id(3)).display_name, "con.md");
  EXPECT_EQ(root(id(4)).local_path, (home() / "COM0").string());
  EXPECT_EQ(root(id(5)).local_path, (home() / "Taken (2)").string());
  EXPECT_EQ(root(id(6)).local_path, (home() / "Empty").string());
  EXPECT_EQ(slurp(home() / "Taken" / "mine.md"), "user file");
  for (const auto& r : roots) {
    EXPECT_TRUE(read_root_marker(r.local_path, r.root_id, kAccount)) << r.local_path;
    EXPECT_EQ(r.account_id, uuid_text(kAccount));
    EXPECT_TRUE(r.enabled);
    EXPECT_TRUE(r.hydrated);
  }
  // Content that arrived before the folder existed is inside it now.
  EXPECT_EQ(slurp(home() / "COM0" / "sub" / "early.md"), "arrived early");
  EXPECT_FALSE(fs::exists(unrouted() / uuid_text(id(4))));

  // A second scan changes nothing.
  const auto before = roots;
  EXPECT_TRUE(scan().empty());
  EXPECT_EQ(roots, before);
}

TEST_F(Scan, RemovalsAndReAdditions) {
  // Removed at 5 and live at 5: stays removed, and gets a tombstone record.
  index.removed[id(1)] = 5;
  index.roots[id(1)] = {"Gone", 5};
  put(unrouted() / uuid_text(id(1)) / "x.md", "x");
  scan();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_TRUE(root(id(1)).removed);
  EXPECT_FALSE(root(id(1)).enabled);
  EXPECT_EQ(root(id(1)).local_path, "");
  // Files that waited for the removed root are deleted together with their folder.
  EXPECT_FALSE(fs::exists(unrouted() / uuid_text(id(1))));

  // Re-added at 6: live again with the new name, still without a folder in this scan.
  index.roots[id(1)] = {"Back", 6};
  // The removal at 5 is still in the index, but version 6 beats it. The empty result means that no
  // folder was made yet.
  EXPECT_TRUE(scan().empty());
  EXPECT_FALSE(root(id(1)).removed);
  EXPECT_EQ(root(id(1)).display_name, "Back");
  EXPECT_EQ(root(id(1)).version, 6u);
  EXPECT_EQ(root(id(1)).local_path, "");

  // A record newer than the removal is left alone.
  VaultRoot newer;
  newer.root_id = id(2);
  newer.version = 9;
  newer.account_id = uuid_text(kAccount);
  roots.push_back(newer);
  index.removed[id(2)] = 4;
  scan();
  EXPECT_FALSE(root(id(2)).removed);
  EXPECT_EQ(root(id(2)).version, 9u);
}

TEST_F(Scan, ClaimsOwnerlessRootsAndLeavesUnusableFoldersAlone) {
  const fs::path folder = dir.path() / "mine";
  ASSERT_TRUE(write_root_marker(folder, id(1), kAccount).ok());
  // The marker in the folder names this account, which is what lets the scan set the owner. The
  // foreign root below has no marker and stays without an owner.
  VaultRoot marked{id(1), "Mine", folder.string(), true, true, false, 1, std::nullopt};
  VaultRoot foreign{id(7), "Other", (dir.path() / "other").string(), true, true, false, 1, std::nullopt};
  // A relative folder is no folder at all: nothing is written beside the working folder.
  VaultRoot relative{id(8), "Rel", "relative-folder", true, false, false, 1, uuid_text(kAccount)};
  roots = {marked, foreign, relative};
  put(unrouted() / uuid_text(id(8)) / "w.md", "waiting");
  scan();
  EXPECT_EQ(root(id(1)).account_id, uuid_text(kAccount));
  EXPECT_FALSE(root(id(7)).account_id.has_value());
  EXPECT_FALSE(fs::exists("relative-folder"));
  EXPECT_EQ(slurp(unrouted() / uuid_text(id(8)) / "w.md"), "waiting");
}

TEST_F(Scan, AHydratedRootThatLostItsMarkerIsNotChanged) {
  const fs::path folder = dir.path() / "lost";
  fs::create_directories(folder);
  // The root counts as hydrated, but its folder holds no marker. Writing a new one would vouch for
  // whatever folder now lies at that path.
  roots = {VaultRoot{id(1), "Lost", folder.string(), true, true, false, 1, uuid_text(kAccount)}};
  index.roots[id(1)] = {"Lost", 1};
  scan();
  EXPECT_FALSE(fs::exists(folder / ".vellumly-root"));
}

TEST(MoveFolderContents, NeverReplacesADifferentUserFile) {
  TempDir dir;
  const fs::path src = dir.path() / "u", dst = dir.path() / "root";
  // Three situations: same.md meets an equal file, differs.md a different one under the same name,
  // and deep/new.md has no counterpart in the target.
  put(src / "same.md", "same");
  put(src / "differs.md", "theirs");
  put(src / "deep" / "new.md", "new");
  put(dst / "same.md", "same");
  put(dst / "differs.md", "mine");
  ASSERT_TRUE(move_folder_contents(src, src, dst).ok());
  EXPECT_EQ(slurp(dst / "same.md"), "same");
  EXPECT_EQ(slurp(dst / "differs.md"), "mine");
  EXPECT_EQ(slurp(dst / "deep" / "new.md"), "new");
  int conflicts = 0;
  for (const auto& e : fs::directory_iterator(dst)) {
    const std::string name = e.path().filename();
    // The arriving file is the one renamed, not the user's. The mark goes between stem and
    // extension, so the copy still ends in .md.
    if (name.starts_with("differs (conflict from unrouted, ")) {
      ++conflicts;
      EXPECT_TRUE(name.ends_with(").md")) << name;
      EXPECT_EQ(slurp(e.path()), "theirs");
    }
  }
  EXPECT_EQ(conflicts, 1);
  EXPECT_FALSE(fs::exists(src / "differs.md"));
  // The files leave, but the emptied subfolder stays behind in the source.
  EXPECT_TRUE(fs::is_directory(src / "deep"));

  // A second arrival of another text takes the next number.
  put(src / "differs.md", "third");
  ASSERT_TRUE(move_folder_contents(src, src, dst).ok());
  conflicts = 0;
  for (const auto& e : fs::directory_iterator(dst))
    conflicts += e.path().filename().string().starts_with("differs (conflict from unrouted, ");
  // The first conflict copy must still be there; reusing its name would leave the count at 1.
  EXPECT_EQ(conflicts, 2);
}

}  // namespace
}  // namespace vellumly::vault
