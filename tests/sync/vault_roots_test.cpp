// Reading sync-vault.json and the roots of the account signed in here.
#include <gtest/gtest.h>

#include "app/settings.hpp"
#include "core/app.hpp"
#include "support/temp_home.hpp"
#include "sync/account.hpp"
#include "sync/vault_roots.hpp"

namespace vellumly::sync {
namespace {

// Checks how the text of sync-vault.json becomes a list of roots, and which of those count as
// active for the signed-in account. The parser tests feed literal JSON straight to
// parse_vault_roots, where one bad entry costs the whole list. The later tests go through
// settings: one writes the file into a temporary home and asks a fresh App for its active roots,
// the other reads the account from an environment lookup. This id is the lower-case hyphenated
// form that the accepted spellings are compared with.
const char* kRoot = "0b8e1c2a-4f6d-4e3b-9a1c-5d7e2f8a9b0c";

std::string entry(const std::string& root_id, const std::string& account = "null", const std::string& extra = "") {
  // The account is pasted in as raw JSON, so a string id must bring its own quotes while null and
  // 5 go in bare. Extra must start with a comma, because it lands just before the closing brace.
  return R"({"rootId":")" + root_id + R"(","displayName":"Work","localPath":"/sync/work","enabled":true,)" +
         R"("hydrated":false,"removed":false,"version":3,"accountId":)" + account + extra + "}";
}

TEST(VaultRoots, RootIdsAreReadInTheirFourForms) {
  // The refused ids are near misses. One has its first hyphen one place late but keeps the right
  // length of 36. The braced id behind urn:uuid: is cut to 34 characters, so with its braces it is
  // also as long as a good one, and a check of length alone would let it through. Upper case is
  // accepted in the digits but not in the prefix.
  const std::pair<std::string, bool> cases[] = {
      {"0b8e1c2a4f6d4e3b9a1c5d7e2f8a9b0c", true},
      {"0b8e1c2a-4f6d-4e3b-9a1c-5d7e2f8a9b0c", true},
      {"{0b8e1c2a-4f6d-4e3b-9a1c-5d7e2f8a9b0c}", true},
      {"urn:uuid:0b8e1c2a-4f6d-4e3b-9a1c-5d7e2f8a9b0c", true},
      {"0B8E1C2A-4F6D-4E3B-9A1C-5D7E2F8A9B0C", true},
      {"0b8e1c2a-4f6d-4e3b-9a1c-5d7e2f8a9b0", false},
      {"0b8e1c2a4-f6d-4e3b-9a1c-5d7e2f8a9b0c", false},
      {"{0b8e1c2a-4f6d-4e3b-9a1c-5d7e2f8a9b0c", false},
      {"urn:uuid:{0b8e1c2a-4f6d-4e3b-9a1c-5d7e2f8a9b}", false},
      {"URN:UUID:0b8e1c2a-4f6d-4e3b-9a1c-5d7e2f8a9b0c", false},
      {"0b8e1c2a-4f6d-4e3b-9a1c-5d7e2f8a9b0g", false},
      {"", false},
  };
  for (const auto& [text, good] : cases) {
    // A refused id empties the one-entry list, so the size alone tells whether the text was
    // accepted.
    auto roots = parse_vault_roots("[" + entry(text) + "]");
    ASSERT_EQ(roots.size(), good ? 1u : 0u) << text;
    if (good) EXPECT_EQ(vault::uuid_text(roots[0].root_id), kRoot);
  }
}

TEST(VaultRoots, AnyFaultAnywhereEmptiesTheWholeList) {
  const std::string good = entry(kRoot, "\"11111111-2222-4333-8444-555555555555\"");
  // The same root given twice stays as two entries; a repeated root is not a fault.
  EXPECT_EQ(parse_vault_roots("[" + good + "," + good + "]").size(), 2u);
  // An empty list is also valid input, so a caller cannot tell it from a faulty file by the
  // result.
  EXPECT_EQ(parse_vault_roots(" \n[]\n ").size(), 0u);
  // Most rows spoil one thing beside or inside an otherwise good entry. Putting the brace back on
  // good.substr(1) gives the bare object without its list. The row that ends at "removed" lacks
  // the version, and the two replace calls turn version 3 into -1 and the first true into the
  // number 1.
  const std::string faults[] = {
      "[" + good + "," + entry("not-a-uuid") + "]",
      "[" + good + "," + entry(kRoot, "null", R"(,"enabled":false)") + "]",  // a key given twice
      "[" + good + "]x",
      "{" + good.substr(1),
      "[" + good + R"(,{"rootId":")" + kRoot + R"(","displayName":"W","localPath":"/w","enabled":true,"hydrated":true,"removed":false})" + "]",
      "[" + entry(kRoot, "5") + "]",
      "[" + entry(kRoot, "null", R"(,"x":1)").replace(entry(kRoot).find("\"version\":3"), 11, "\"version\":-1") + "]",
      "[" + entry(kRoot, "null", "").replace(entry(kRoot).find("true"), 4, "1") + "]",
      "[1]",
  };
  for (const auto& text : faults) EXPECT_TRUE(parse_vault_roots(text).empty()) << text;
}

TEST(VaultRoots, EntriesAreReadAsObjectsOrArraysWithAnOptionalOwner) {
  // The array form carries no keys, so its values must stand in the order of the object's fields,
  // with the owner last. The unknown key in the object is skipped, even though its value is a
  // list.
  auto roots = parse_vault_roots(
      R"([{"rootId":"0b8e1c2a4f6d4e3b9a1c5d7e2f8a9b0c","displayName":"A","localPath":"/a","enabled":true,"hydrated":true,)"
      R"("removed":false,"version":18446744073709551615,"unknown":[1]},)"
      R"(["0b8e1c2a-4f6d-4e3b-9a1c-5d7e2f8a9b0c","B","/b",false,false,true,0,"11111111-2222-4333-8444-555555555555"]])");
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].account_id, std::nullopt);
  // The version uses the full unsigned 64-bit range; going through a signed or floating type would
  // lose this value.
  EXPECT_EQ(roots[0].version, UINT64_MAX);
  EXPECT_EQ(roots[1].local_path, "/b");
  EXPECT_TRUE(roots[1].removed);
  EXPECT_EQ(roots[1].account_id, "11111111-2222-4333-8444-555555555555");
}

TEST(VaultRoots, OnlyTheSignedInAccountsEnabledRootsAreActive) {
  vellumly::testing::TempHome home;
  const std::string account = "aaaaaaaa-2222-4333-8444-55555555555b";
  // The owner is raw JSON here too, which lets one entry have null instead of a quoted id.
  auto root = [&](const char* path, const std::string& owner, bool enabled, bool removed) {
    return R"({"rootId":")" + std::string(kRoot) + R"(","displayName":"x","localPath":")" + path +
           R"(","enabled":)" + (enabled ? "true" : "false") + R"(,"hydrated":false,"removed":)" +
           (removed ? "true" : "false") + R"(,"version":1,"accountId":)" + owner + "}";
  };
  // Only /sync/a and /sync/b pass all the conditions. The others fail one each: owner in upper
  // case, another owner, not enabled, removed, no owner, and a path that is not absolute. The
  // stored owner is thus matched as written, unlike the signed-in id.
  vellumly::testing::write_file(
      home.app_data() / "sync-vault.json",
      "[" + root("/sync/a", "\"" + account + "\"", true, false) + "," +
          root("/sync/upper", "\"AAAAAAAA-2222-4333-8444-55555555555B\"", true, false) + "," +
          root("/sync/other", "\"99999999-2222-4333-8444-555555555555\"", true, false) + "," +
          root("/sync/paused", "\"" + account + "\"", false, false) + "," +
          root("/sync/removed", "\"" + account + "\"", true, true) + "," +
          root("/sync/nobody", "null", true, false) + "," +
          root("relative/folder", "\"" + account + "\"", true, false) + "," +
          root("/sync/b", "\"" + account + "\"", true, false) + "]");
  auto roots_for = [&](std::optional<std::string> signed_in) {
    core::Settings settings = app::settings_from_env();
    settings.set(SyncSettings{std::move(signed_in), {}});
    core::App app({"vellumly"}, std::move(settings));
    std::vector<std::string> out;
    for (const auto& p : active_sync_roots(app)) out.push_back(p.string());
    return out;
  };
  const std::vector<std::string> mine = {"/sync/a", "/sync/b"};
  EXPECT_EQ(roots_for(account), mine);
  // The signed-in id is compared in its lower-case hyphenated form, whatever form it came in.
  EXPECT_EQ(roots_for("{AAAAAAAA-2222-4333-8444-55555555555B}"), mine);
  // With nobody signed in, the root without an owner is not picked up either: two missing ids do
  // not count as a match.
  EXPECT_EQ(roots_for(std::nullopt), std::vector<std::string>{});
  // An id that cannot be read gives no roots rather than an error.
  EXPECT_EQ(roots_for("not a uuid"), std::vector<std::string>{});
}

TEST(VaultRoots, TheTestAccountIsHonouredOnlyWithTestHooks) {
  vellumly::testing::TempHome home;
  // Overrides a single name and hands the others to the real environment, so the remaining
  // settings are read as usual.
  auto env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "VELLUMLY_TEST_SYNC_ACCOUNT") return "11111111-2222-4333-8444-555555555555";
    return platform::process_env()(name);
  };
  // The variable is set in both calls; only the flag decides whether it is looked at.
  EXPECT_EQ(app::settings_from_env(env, false).get<SyncSettings>().test_account, std::nullopt);
  EXPECT_EQ(app::settings_from_env(env, true).get<SyncSettings>().test_account, "11111111-2222-4333-8444-555555555555");
}

}  // namespace
}  // namespace vellumly::sync
