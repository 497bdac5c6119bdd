// The root commands over real folders, marker files and sync-vault.json: what each keeps,
// brings back, retires and writes, without a sign-in (the test account counts as signed in).
#include <gtest/gtest.h>

#include "common/atomic_file.hpp"
#include "sync/client_fixture.hpp"
#include "sync/roots.hpp"
#include "vault/roots.hpp"

namespace vellumly::sync {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::ClientFixture;

const std::string kAccount = "0a0b0c0d-0e0f-4a1b-8c2d-3e4f5a6b7c8d";
const std::string kOther = "cafebabe-0000-4000-8000-000000000000";
// Root ids that differ in their last digit, so a failing check that prints an id shows at once
// which entry it concerns.
const std::string kOld = "10000000-0000-4000-8000-000000000001";
const std::string kOlder = "10000000-0000-4000-8000-000000000002";
const std::string kOthers = "10000000-0000-4000-8000-000000000003";
const std::string kOthersActive = "10000000-0000-4000-8000-000000000004";
const std::string kLoose = "10000000-0000-4000-8000-000000000005";

std::string whole(const fs::path& p) { return vellumly::testing::read_file(p); }

// Writes one entry exactly as the program lays it out in sync-vault.json: indentation, field order
// and null for a missing owner. The golden test compares whole files with this text, so a change
// to the file's layout has to be made here too. Name and path go in unescaped, so callers must
// pass text without quotes or backslashes.
std::string entry(const std::string& id, const std::string& name, const std::string& path, bool enabled, bool hydrated,
                  bool removed, int version, const std::optional<std::string>& account) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("  {\n    \"rootId\": \"") + id + "\",\n    \"displayName\": \"" + name +
         "\",\n    \"localPath\": \"" + path + "\",\n    \"enabled\": " + b(enabled) + ",\n    \"hydrated\": " +
         b(hydrated) + ",\n    \"removed\": " + b(removed) + ",\n    \"version\": " + std::to_string(version) +
         ",\n    \"accountId\": " + (account ? "\"" + *account + "\"" : std::string("null")) + "\n  }";
}

std::string list_text(const std::vector<std::string>& entries) {
  // An empty list has no line breaks inside, and a filled one ends at the bracket with no newline
  // after it. Both matter where the text is compared byte for byte.
  if (entries.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < entries.size(); ++i) out += entries[i] + (i + 1 < entries.size() ? ",\n" : "\n");
  return out + "]";
}

// An installation whose root list holds: two removed roots of the account at one folder
// (versions 3 and 2), a removed and an active root of another account, and an ownerless one.
struct Roots : ::testing::Test {
  ClientFixture f{false};
  fs::path x;
  // The list has to be written and the account set before start, since the commands work on what
  // start loaded. Of the folders named in the list just x/Notes is created, so the other roots
  // exist as entries alone.
  void SetUp() override {
    x = f.home.root() / "x";
    fs::create_directories(x / "Notes");
    vellumly::testing::write_file(
        f.data() / "sync-vault.json",
        list_text({entry(kOld, "Old", (x / "Notes").string(), false, true, true, 3, kAccount),
                   entry(kOlder, "Older", (x / "Notes").string(), false, false, true, 2, kAccount),
                   entry(kOthers, "Theirs", (x / "Other").string(), false, true, true, 5, kOther),
                   entry(kOthersActive, "Active", (x / "Active").string(), true, true, false, 7, kOther),
                   entry(kLoose, "Loose", (x / "Loose").string(), true, false, false, 1, std::nullopt)}));
    f.test_account = kAccount;
    f.start();
  }
  // What the command shows the signed-in account. all() below reads the saved file instead, with
  // the entries of other accounts in it, so the two answer different questions and can differ in
  // length.
  Json roots() { return f.ok("sync_list_roots"); }
  Json all() { return Json::parse(whole(f.data() / "sync-vault.json")); }
  // Looks in the file on disk, so a change that stayed in memory is not found. An id without an
  // entry gives null.
  Json by_id(const std::string& id) {
    for (const auto& r : all())
      if (r["rootId"] == id) return r;
    return nullptr;
  }
  // True when the folder's marker names both this root and kAccount. The id is parsed without a
  // check and so must be a well-formed UUID.
  bool marked(const fs::path& folder, const std::string& id) {
    return vault::read_root_marker(folder, *vault::parse_uuid(id), *vault::parse_uuid(kAccount));
  }
};

// The paths need not exist. Repeated and trailing slashes and "." fall away, so "/x//Notes/."
// comes down to x and Notes and equals "/x/Notes". A ".." is kept as a component, since with a
// symbolic link in the path it need not lead back to the parent. Letter case counts, and an
// absolute path differs from a relative one with the same names.
TEST(RootPaths, AreEqualByComponentsAndBackslashIsANameCharacter) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/x/Notes", "/x/Notes/", true},       {"/x/Notes", "/x//Notes/.", true},
      {"/x/./Notes", "/x/Notes", true},      {"/", "//", true},
      {"/a/b\\c", "/a/b/c", false},          {"/x/Notes", "/x/notes", false},
      {"/x/Notes", "x/Notes", false},        {"/x/../Notes", "/Notes", false},
      {"C:\\Notes", "c:\\Notes", false},     {"", ".", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_local_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST_F(Roots, AddingARemovedRootsFolderBringsBackItsHighestVersion) {
  for (const std::string spelling : {"/Notes/", "//Notes/."}) {
    // Puts the list back to versions 3 and 2 and starts again. Without it the second spelling
    // would meet the root already brought back by the first.
    SetUp();
    const std::string given = x.string() + spelling;
    ASSERT_TRUE(f.ok("sync_add_root", {{"displayName", "Back"}, {"localPath", given}}).is_null());
    const Json back = by_id(kOld);
    // The whole entry is compared. Id and hydrated come from the removed root, name and path from
    // the call, and the version goes from 3 to 4. The path is stored as it was typed, with its
    // extra slashes, although it was matched by its components.
    EXPECT_EQ(back, Json::parse(R"({"rootId":")" + kOld + R"(","displayName":"Back","localPath":)" +
                                Json(given).dump() + R"(,"enabled":true,"hydrated":true,"removed":false,)" +
                                R"("version":4,"accountId":")" + kAccount + R"("})"))
        << spelling;
    // The root with version 2 lies at the same folder but stays removed, so one folder does not
    // end up with two active roots.
    EXPECT_TRUE(by_id(kOlder)["removed"]);
    EXPECT_TRUE(marked(x / "Notes", kOld));
    // Still the five entries of SetUp: the old entry was changed in place and none was added.
    EXPECT_EQ(all().size(), 5u);
  }
}

TEST_F(Roots, AnotherAccountsRemovedRootGivesANewRootAndRetiresTheirs) {
  // The folder matches a removed root of kOther. The owner counts as well as the path, so that
  // entry is not brought back and a sixth one is made.
  ASSERT_TRUE(f.ok("sync_add_root", {{"displayName", "Mine"}, {"localPath", (x / "Other").string()}}).is_null());
  const Json list = all();
  ASSERT_EQ(list.size(), 6u);
  const Json added = list.back();
  EXPECT_NE(added["rootId"], kOthers);
  EXPECT_EQ(added["version"], 1);
  // A new root has not been through a run yet, so it starts unhydrated. A root brought back keeps
  // the value it had.
  EXPECT_EQ(added["hydrated"], false);
  EXPECT_EQ(added["accountId"], kAccount);
  EXPECT_TRUE(marked(x / "Other", added["rootId"]));
  // The other account's active root and the ownerless one are retired; removed ones stay.
  for (const auto& [id, version] : {std::pair{kOthersActive, 8}, {kLoose, 2}, {kOthers, 5}}) {
    EXPECT_EQ(by_id(id)["removed"], true) << id;
    EXPECT_EQ(by_id(id)["enabled"], false) << id;
    // Retiring raises the version by one: 7 becomes 8 and 1 becomes 2. The entry that was removed
    // already keeps its 5, so retiring twice does not count twice.
    EXPECT_EQ(by_id(id)["version"], version) << id;
  }
  // Only the account's roots are listed, in the page's form.
  const Json listed = roots();
  // The two removed roots of the account and the new one. Removed roots are listed too, so whoever
  // shows the list has to look at the flag.
  ASSERT_EQ(listed.size(), 3u);
  // Comparing the dumped text checks the order of the fields as well as their values.
  EXPECT_EQ(listed[2].dump(), added.dump());
  // The account's vault index names the new root and the removals.
  const std::string index =
      whole(f.data() / "sync-state" / "accounts" / kAccount / "vault-index" / "index.json");
  EXPECT_NE(index.find(added["rootId"].get<std::string>()), std::string::npos);
}

TEST_F(Roots, AdoptionTakesTheIndexsNameAndLeavesOneEntry) {
  ASSERT_TRUE(f.ok("sync_add_root", {{"displayName", "Shared"}, {"localPath", (x / "Shared").string()}}).is_null());
  const std::string id = all().back()["rootId"];
  // kOthers is in the local list but belongs to another account, so the index of this account does
  // not know it. The refusal comes before the folder is touched: no marker is left in it.
  EXPECT_EQ(f.err("sync_adopt_root", {{"rootId", kOthers}, {"localPath", (x / "Nowhere").string()}}), "unknown_root");
  EXPECT_FALSE(fs::exists(x / "Nowhere" / vault::kMarkerName));
  // A display name is not accepted in place of an id, even one that the index holds.
  EXPECT_EQ(f.err("sync_adopt_root", {{"rootId", "Shared"}, {"localPath", (x / "Nowhere").string()}}), "bad_root_id");
  // The same id in braces. The command parses it to a UUID, so the spelling does not make it a
  // different root.
  const std::string upper = "{" + Json(id).get<std::string>() + "}";
  // The second pass adopts the root into the folder it already has. That must succeed as well and
  // must not add an entry.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(f.ok("sync_adopt_root", {{"rootId", upper}, {"localPath", (x / "Chosen").string()}}).is_null());
  int count = 0;
  for (const auto& r : all()) count += r["rootId"] == id;
  EXPECT_EQ(count, 1);
  const Json adopted = all().back();
  // The command was given no name, so this one was looked up in the account's index, where adding
  // the root had put it.
  EXPECT_EQ(adopted["displayName"], "Shared");
  EXPECT_EQ(adopted["localPath"], (x / "Chosen").string());
  // The version is the one from the add: adoption changes where the root lies on this device and
  // does not count as a new version of it.
  EXPECT_EQ(adopted["version"], 1);
  EXPECT_EQ(adopted["hydrated"], false);
  EXPECT_TRUE(marked(x / "Chosen", id));
}

TEST_F(Roots, AdoptionIntoAnotherFolderTakesTheRootsFilesAlong) {
  ASSERT_TRUE(f.ok("sync_add_root", {{"displayName", "Shared"}, {"localPath", (x / "Shared").string()}}).is_null());
  const std::string id = all().back()["rootId"];
  vellumly::testing::write_file(x / "Shared" / "sub" / "n.md", "note");
  vellumly::testing::write_file(x / "Moved" / "n2.md", "already there");
  // The chosen folder is inside the one to be moved, so moving the files would mean moving a
  // folder into itself. The entry still has its old path after the refusal.
  EXPECT_EQ(f.err("sync_adopt_root", {{"rootId", id}, {"localPath", (x / "Shared" / "Inner").string()}}),
            "The chosen folder lies inside the root's current folder on this device, or holds it. Choose a folder "
            "beside it.");
  EXPECT_EQ(all().back()["localPath"], (x / "Shared").string());
  // Set by hand to stand for a run in progress, during which files must not move under the engine.
  // It has to be cleared again, or the adoption that should succeed would be refused as well.
  f.manager->run_active->store(true);
  EXPECT_EQ(f.err("sync_adopt_root", {{"rootId", id}, {"localPath", (x / "Moved").string()}}), "sync_running");
  f.manager->run_active->store(false);
  EXPECT_TRUE(fs::exists(x / "Shared" / "sub" / "n.md"));
  ASSERT_TRUE(f.ok("sync_adopt_root", {{"rootId", id}, {"localPath", (x / "Moved").string()}}).is_null());
  // The files are merged into a folder that already had content: the moved note keeps its
  // subfolder, and the file that was there before is left as it was.
  EXPECT_EQ(whole(x / "Moved" / "sub" / "n.md"), "note");
  EXPECT_EQ(whole(x / "Moved" / "n2.md"), "already there");
  EXPECT_FALSE(fs::exists(x / "Shared" / "sub" / "n.md"));
  EXPECT_TRUE(marked(x / "Moved", id));
  // The old folder must lose its marker. Otherwise two folders on this device would claim to be
  // the same root.
  EXPECT_FALSE(marked(x / "Shared", id));
  EXPECT_EQ(f.ok("sync_state")["syncRunning"], false);
}

TEST_F(Roots, EnablingChecksOwnershipAndSavesEvenWithoutAMatch) {
  EXPECT_EQ(f.err("sync_set_root_enabled", {{"rootId", kOthersActive}, {"enabled", false}}), "foreign_root");
  EXPECT_EQ(f.err("sync_set_root_enabled", {{"rootId", "x"}, {"enabled", false}}), "bad_root_id");
  // kOld is a removed root, and the command still sets its flag. The version stays at 3, so
  // switching a root on or off is not counted as a version.
  ASSERT_TRUE(f.ok("sync_set_root_enabled", {{"rootId", kOld}, {"enabled", true}}).is_null());
  EXPECT_EQ(by_id(kOld)["enabled"], true);
  EXPECT_EQ(by_id(kOld)["version"], 3);
  // The ownerless root is not foreign to this command.
  ASSERT_TRUE(f.ok("sync_set_root_enabled", {{"rootId", kLoose}, {"enabled", false}}).is_null());
  EXPECT_EQ(by_id(kLoose)["enabled"], false);
}

TEST_F(Roots, WithNobodySignedInEveryCommandRefusesAndTheListIsEmpty) {
  // The account is dropped after SetUp has started the client with it, so a second start is needed
  // for a client with nobody signed in. The list file with its five entries is still on disk.
  f.test_account.reset();
  f.start();
  EXPECT_EQ(f.ok("sync_list_roots").dump(), "[]");
  // The ids are well formed and belong to a real entry, so the refusals can come only from the
  // missing sign-in and not from the check of the arguments.
  const std::pair<const char*, Json> calls[] = {
      {"sync_add_root", {{"displayName", "A"}, {"localPath", (x / "A").string()}}},
      {"sync_adopt_root", {{"rootId", kOld}, {"localPath", (x / "A").string()}}},
      {"sync_set_root_enabled", {{"rootId", kOld}, {"enabled", true}}},
      {"sync_remove_root", {{"rootId", kOld}}},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(f.err(name, args), "not_signed_in") << name;
  // The add was refused before it created the folder.
  EXPECT_FALSE(fs::exists(x / "A"));
}

TEST_F(Roots, AForeignRootIsForgottenHereOnly) {
  EXPECT_TRUE(f.ok("sync_remove_root", {{"rootId", kOthersActive}}).is_null());
  EXPECT_EQ(by_id(kOthersActive)["removed"], true);
  EXPECT_EQ(by_id(kOthersActive)["enabled"], false);
  // Raised once by the removal; the retirement that follows finds it removed already.
  EXPECT_EQ(by_id(kOthersActive)["version"], 8);
}

TEST(VaultFile, IsRewrittenInItsCanonicalFormAndGoldenForTwoAccounts) {
  ClientFixture f(false);
  // Braces in one id and a capital letter in both: forms that are accepted on loading but not
  // written back.
  const std::string braces = "{10000000-0000-4000-8000-00000000000A}";
  const std::string upper = "20000000-0000-4000-8000-00000000000B";
  std::string loaded = list_text({entry(braces, "Mine", "/m", true, true, false, 2, kAccount),
                                  entry(upper, "Theirs", "/t", false, false, true, 9, kOther)});
  vellumly::testing::write_file(f.data() / "sync-vault.json", loaded);
  f.test_account = kAccount;
  f.start();
  // An id no entry has: nothing changes, but the file is written from the list.
  ASSERT_TRUE(f.ok("sync_set_root_enabled", {{"rootId", kOld}, {"enabled", false}}).is_null());
  // The ids come out in lower case with hyphens and no braces. All other fields, the versions and
  // the other account's entry included, are as they were loaded.
  const std::string golden = list_text({entry("10000000-0000-4000-8000-00000000000a", "Mine", "/m", true, true, false,
                                              2, kAccount),
                                        entry("20000000-0000-4000-8000-00000000000b", "Theirs", "/t", false, false,
                                              true, 9, kOther)});
  EXPECT_EQ(whole(f.data() / "sync-vault.json"), golden);
  // Saving once more from the canonical file gives the same bytes, so the rewriting settles after
  // one save.
  ASSERT_TRUE(f.ok("sync_set_root_enabled", {{"rootId", kOld}, {"enabled", false}}).is_null());
  EXPECT_EQ(whole(f.data() / "sync-vault.json"), golden);
  EXPECT_EQ(f.ok("sync_list_roots").dump(),
            R"([{"rootId":"10000000-0000-4000-8000-00000000000a","displayName":"Mine","localPath":"/m",)"
            R"("enabled":true,"hydrated":true,"removed":false,"version":2,"accountId":")" + kAccount + R"("}])");
}

TEST(VaultFile, AnUnreadableFileIsKeptAsideAndTheNextSaveWritesTheList) {
  ClientFixture f(false);
  // The single flaw is the id. It is enough to make the whole file count as unreadable, so the
  // list starts empty instead of going on with part of the entries.
  const std::string bad = list_text({entry("not a uuid", "Lost", "/l", true, true, false, 1, kAccount)});
  vellumly::testing::write_file(f.data() / "sync-vault.json", bad);
  f.test_account = kAccount;
  f.start();
  EXPECT_EQ(f.ok("sync_list_roots").dump(), "[]");
  const fs::path folder = f.home.root() / "A";
  ASSERT_TRUE(f.ok("sync_add_root", {{"displayName", "A"}, {"localPath", folder.string()}}).is_null());
  // The original bytes are kept under the other name, so the save that follows does not destroy
  // the entries that could not be read.
  EXPECT_EQ(whole(f.data() / "sync-vault.json.unreadable"), bad);
  const Json saved = Json::parse(whole(f.data() / "sync-vault.json"));
  // Just the root added now. Nothing of the unreadable file is carried over into the new list.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["localPath"], folder.string());
}

TEST(VaultFile, AFailedRenameLeavesTheOldFileAndNoTemporaryOne) {
  ClientFixture f(false);
  f.test_account = kAccount;
  f.start();
  // A folder in the file's place cannot be replaced by a rename.
  fs::create_directories(f.data() / "sync-vault.json");
  // Placed after start, so loading found no file and the trouble begins with the first save. The
  // file inside shows later that the folder was left alone.
  vellumly::testing::write_file(f.data() / "sync-vault.json" / "keep", "old");
  const fs::path folder = f.home.root() / "A";
  // The save comes last in the command. By the time it fails the marker is written and the list in
  // memory is changed, and neither is taken back, as the checks at the end show.
  EXPECT_EQ(f.err("sync_add_root", {{"displayName", "A"}, {"localPath", folder.string()}}), "Is a directory");
  EXPECT_EQ(whole(f.data() / "sync-vault.json" / "keep"), "old");
  for (const auto& e : fs::directory_iterator(f.data())) {
    EXPECT_FALSE(common::is_atomic_temp_name(e.path().filename().string())) << e.path();
  }
  // The change stays in memory and the marker on disk.
  EXPECT_EQ(f.ok("sync_list_roots").size(), 1u);
  EXPECT_TRUE(fs::exists(folder / vault::kMarkerName));
}

TEST(VaultFile, AFolderThatCannotTakeAMarkerChangesNothing) {
  ClientFixture f(false);
  f.test_account = kAccount;
  f.start();
  vellumly::testing::write_file(f.home.root() / "file", "not a folder");
  // A path with a zero byte in it. Passed on as a C string it would end at that byte and name the
  // folder A instead of what the caller gave, so it has to be refused before it reaches the
  // system.
  const std::string cut = (f.home.root() / "A").string() + std::string(1, '\0') + "/B";
  const struct {
    std::string path;
    std::string error;  // empty: the system's text, whatever it is
  } cases[] = {{(f.home.root() / "file").string(), ""}, {cut, "That file path is not valid."}};
  for (const auto& c : cases) {
    for (const char* command : {"sync_add_root", "sync_adopt_root"}) {
      // One set of arguments serves both commands, each with the fields it needs. kOld is not in
      // any index here, yet the adoption reports the bad path, so the path is checked before the
      // root is looked up.
      const std::string text = f.err(command, {{"displayName", "A"}, {"rootId", kOld}, {"localPath", c.path}});
      if (!c.error.empty()) {
        EXPECT_EQ(text, c.error) << command;
      }
    }
  }
  EXPECT_FALSE(fs::exists(f.home.root() / "A"));
  EXPECT_EQ(f.ok("sync_list_roots").dump(), "[]");
  // The file was not even created: both commands stop before they save.
  EXPECT_FALSE(fs::exists(f.data() / "sync-vault.json"));
}

}  // namespace
}  // namespace vellumly::sync
