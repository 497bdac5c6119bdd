// The root list file, the two views a run takes of it, the vault index and how a run's result
// becomes its outcome.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "support.hpp"
#include "test_files.hpp"
#include "vault/state.hpp"
#include "vault/vault_store.hpp"

namespace vellumly::vault {
namespace {

namespace fs = std::filesystem;
using crypto::testing::TempDir;

// Checks the persisted state of a sync vault from the outside: each test builds root records with
// the helpers below, runs one store function in its own temporary folder, then compares the files
// left there or the values returned with literal expectations. The root list is saved as pretty
// JSON for this device, while the vault index is compact JSON that is published, merged from
// several copies and loaded back. The last test needs no files and maps run errors, a run report
// and warnings to the text a user interface receives. File contents are compared byte for byte, so
// a change in key order, spacing or escaping fails here.
const Uuid kAccount = *parse_uuid("0a0b0c0d-0e0f-4a1b-8c2d-3e4f5a6b7c8d");
// A second account: roots and markers bound to it must stay out of what is routed or published for
// kAccount.
const Uuid kOther = *parse_uuid("cafebabe-0000-4000-8000-000000000000");
// Ids differ only in their last byte, so they sort by the argument: id(1) comes before id(2) in
// the ordered maps and in the published JSON.
Uuid id(std::uint8_t last) {
  Uuid u{};
  u[0] = 0x10;
  u[15] = last;
  return u;
}

using vellumly::vault::testing::put;
using vellumly::vault::testing::slurp;

// Name and version are derived from n, so expectations can be read off the number: root(3, ...) is
// called "Root 3" and has version 3. A nullopt account is a root without an owner.
VaultRoot root(std::uint8_t n, std::string path, bool enabled, bool removed, bool hydrated,
               std::optional<std::string> account) {
  VaultRoot r;
  r.root_id = id(n);
  r.display_name = "Root " + std::to_string(n);
  r.local_path = std::move(path);
  r.enabled = enabled;
  r.removed = removed;
  r.hydrated = hydrated;
  r.version = n;
  r.account_id = std::move(account);
  return r;
}

// Saves twice to the same path, first an empty list and then two roots, so the second save also
// has to replace an existing file completely.
TEST(RootsFile, SavedPrettyFlushedAndPrivate) {
  TempDir dir;
  RootStore store;
  store.vault_path = dir.path() / "sync-vault.json";
  ASSERT_TRUE(save_vault_roots(store).ok());
  // An empty list is still written, as a bare pair of brackets with no trailing newline.
  EXPECT_EQ(slurp(store.vault_path), "[]");

  // The quotes in the path force JSON escaping, and the two roots carry opposite flags, so
  // exchanged fields would show in the text.
  store.roots.push_back(root(1, "/home/u/Notes \"q\"", true, false, true, uuid_text(kAccount)));
  store.roots.push_back(root(2, "/x", false, true, false, std::nullopt));
  ASSERT_TRUE(save_vault_roots(store).ok());
  const std::string id1 = uuid_text(id(1)), id2 = uuid_text(id(2));
  // Pins the exact layout: two-space indent, fixed key order with hydrated before removed, and a
  // missing account written as null instead of being dropped.
  EXPECT_EQ(slurp(store.vault_path),
            "[\n  {\n    \"rootId\": \"" + id1 +
                "\",\n    \"displayName\": \"Root 1\",\n    \"localPath\": \"/home/u/Notes \\\"q\\\"\",\n"
                "    \"enabled\": true,\n    \"hydrated\": true,\n    \"removed\": false,\n    \"version\": 1,\n"
                "    \"accountId\": \"" +
                uuid_text(kAccount) + "\"\n  },\n  {\n    \"rootId\": \"" + id2 +
                "\",\n    \"displayName\": \"Root 2\",\n    \"localPath\": \"/x\",\n    \"enabled\": false,\n"
                "    \"hydrated\": false,\n    \"removed\": true,\n    \"version\": 2,\n    \"accountId\": null\n  }\n]");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "a temporary file was left";
  struct stat st{};
  ASSERT_EQ(::stat(store.vault_path.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type, leaving read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The flag is set by hand here because nothing is loaded. The first save must move the old bytes
// to the ".unreadable" name and clear the flag; the second must then leave that copy alone.
TEST(RootsFile, UnreadableFileIsKeptAsideByTheFirstSaveOnly) {
  TempDir dir;
  RootStore store;
  store.vault_path = dir.path() / "sync-vault.json";
  put(store.vault_path, "[{\"rootId\": \"not a uuid\"}]");
  store.unreadable_on_load = true;
  ASSERT_TRUE(save_vault_roots(store).ok());
  EXPECT_EQ(slurp(dir.path() / "sync-vault.json.unreadable"), "[{\"rootId\": \"not a uuid\"}]");
  EXPECT_EQ(slurp(store.vault_path), "[]");
  EXPECT_FALSE(store.unreadable_on_load);

  store.roots.push_back(root(1, "/a", true, false, false, uuid_text(kAccount)));
  ASSERT_TRUE(save_vault_roots(store).ok());
  // Had the second save set the file aside again, this copy would now hold "[]", and the original
  // bytes would be lost.
  EXPECT_EQ(slurp(dir.path() / "sync-vault.json.unreadable"), "[{\"rootId\": \"not a uuid\"}]");
}

// The parent folder does not exist and saving must not create it. The error is the plain system
// text for a missing path, with no file name or prefix added.
TEST(RootsFile, FailedSaveReportsTheSystemText) {
  TempDir dir;
  RootStore store;
  store.vault_path = dir.path() / "missing" / "sync-vault.json";
  auto saved = save_vault_roots(store);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "No such file or directory");
}

// Compares two views of one list. Routes need an enabled, live root whose folder holds a marker
// matching both the root and the account; the hydrated set looks at the hydrated flag alone.
TEST(RootViews, MarkersAndHydratedIds) {
  TempDir dir;
  const std::string mine = uuid_text(kAccount);
  std::vector<VaultRoot> roots;
  // The test does not create these folders beforehand, so writing a marker has to succeed without
  // them.
  auto folder = [&](int n) { return (dir.path() / ("r" + std::to_string(n))).string(); };
  // 1 good; 2 disabled; 3 removed; 4 marker of another account; 5 no marker; 6 good, listed after.
  roots.push_back(root(1, folder(1), true, false, true, mine));
  roots.push_back(root(2, folder(2), false, false, true, mine));
  roots.push_back(root(3, folder(3), true, true, true, std::nullopt));
  roots.push_back(root(4, folder(4), true, false, false, uuid_text(kOther)));
  roots.push_back(root(5, folder(5), true, false, false, mine));
  roots.push_back(root(6, folder(6), true, false, false, mine));
  // Roots 2 and 3 get valid markers too, so a missing marker cannot be the reason they are left
  // out. Root 5 is skipped here and has none.
  for (int n : {1, 2, 3, 6}) ASSERT_TRUE(write_root_marker(folder(n), id(n), kAccount).ok());
  ASSERT_TRUE(write_root_marker(folder(4), id(4), kOther).ok());

  const auto routes = read_root_markers(roots, kAccount);
  // Checked with ASSERT because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].root_id, id(1));
  EXPECT_EQ(routes[0].folder, folder(1));
  // Root 6 follows 1 directly: the skipped entries between them leave no gaps, and list order is
  // kept.
  EXPECT_EQ(routes[1].root_id, id(6));

  // Disabled root 2 and removed root 3 still count as hydrated. Roots 4, 5 and 6 have the flag
  // off, though 6 is routed.
  EXPECT_EQ(hydrated_root_ids(roots), (std::set<Uuid>{id(1), id(2), id(3)}));
}

// Each case lays out an index folder by file name and text, loads it and compares the merged roots
// and removals. Malformed files are skipped without failing the load.
TEST(VaultIndexLoad, MergesEveryCopyWhateverTheirOrder) {
  const std::string a = uuid_text(id(0xA)), b = uuid_text(id(0xB)), c = uuid_text(id(0xC));
  // `files` pairs a file name with its text; `roots` and `removed` are the complete expected
  // result, so an extra entry fails as well as a missing one.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::map<Uuid, RootMeta> roots;
    std::map<Uuid, std::uint64_t> removed;
  };
  auto meta = [](std::string n, std::uint64_t v) { return RootMeta{std::move(n), v}; };
  // Versions decide first: "New" at 3 beats "Old" at 1. On a tie the smaller bytes win, so "Notes"
  // beats "notes" ('N' is 0x4E, 'n' is 0x6E) and also "Notes 2". A removal wins at an equal
  // version: removed at 3 hides a root at 3, but a root at 4 survives and its removal entry is
  // dropped. Both the keyed and the positional array forms are accepted, and the unknown key "x"
  // is ignored.
  const std::vector<Case> cases = {
      {"equal versions keep the bytewise smaller name",
       {{"index.json", R"({"roots":{")" + a + R"(":{"display_name":"notes","version":2}}})"},
        {"index (conflict from pc, 2026-01-02).json", R"({"roots":{")" + a + R"(":{"display_name":"Notes","version":2}}})"}},
       {{id(0xA), meta("Notes", 2)}},
       {}},
      {"a higher version wins; a name that is a proper prefix is smaller",
       {{"index.json", R"({"roots":{")" + a + R"(":["Old",1],")" + b + R"(":["Notes 2",5]}})"},
        {"index (conflict from x).json", R"([{")" + a + R"(":["New",3],")" + b + R"(":["Notes",5]}])"}},
       {{id(0xA), meta("New", 3)}, {id(0xB), meta("Notes", 5)}},
       {}},
      {"removed at the root's version stays removed; a re-add above it comes back",
       {{"index.json", R"({"roots":{")" + a + R"(":["A",3],")" + b + R"(":["B",4]},"removed":{")" + a +
                           R"(":3,")" + b + R"(":3,")" + c + R"(":7}})"}},
       {{id(0xB), meta("B", 4)}},
       {{id(0xA), 3}, {id(0xC), 7}}},
      {"a malformed index.json beside a good copy: the copy is the index",
       {{"index.json", "{\"roots\":"}, {"index (conflict from y).json", R"({"removed":{")" + c + R"(":2}})"}},
       {},
       {{id(0xC), 2}}},
      {"a repeated key skips that file; a bad root id skips it too",
       {{"index.json", R"({"roots":{},"roots":{")" + a + R"(":["A",1]}})"},
        {"index (conflict from z).json", R"({"roots":{"nope":["A",1]}})"},
        {"index (conflict from w).json", R"({"roots":{")" + b + R"(":{"display_name":"B","version":1,"x":0}}})"}},
       {{id(0xB), meta("B", 1)}},
       {}},
      {"names that are not conflict copies are not read",
       {{"index (conflict from .txt", R"({"roots":{")" + a + R"(":["A",1]}})"},
        {"other.json", R"({"roots":{")" + a + R"(":["A",1]}})"}},
       {},
       {}},
  };
  for (const auto& c_ : cases) {
    for (bool reversed : {false, true}) {
      // A fresh folder for each pass, since files left by an earlier case would be merged into
      // this one.
      TempDir dir;
      auto files = c_.files;
      if (reversed && files.size() == 2 && files[0].first != "index.json") std::swap(files[0], files[1]);
      for (const auto& [name, text] : files) put(dir.path() / name, text);
      const VaultIndex index = load_vault_index(dir.path());
      // Equal sizes plus finding each expected id below prove that the two maps hold the same
      // keys.
      ASSERT_EQ(index.roots.size(), c_.roots.size()) << c_.what;
      for (const auto& [rid, m] : c_.roots) {
        // Must stop the test here, because at() throws for a missing id.
        ASSERT_TRUE(index.roots.count(rid)) << c_.what;
        EXPECT_EQ(index.roots.at(rid).display_name, m.display_name) << c_.what;
        EXPECT_EQ(index.roots.at(rid).version, m.version) << c_.what;
      }
      EXPECT_EQ(index.removed, c_.removed) << c_.what;
    }
  }
}

// Neither the store folder nor the index folder exists yet, so publishing creates both and has to
// choose their modes itself.
TEST(VaultIndexPublish, TheIndexFolderAndFileArePrivateWhateverTheUmask) {
  TempDir dir;
  const fs::path store = dir.path() / "store";
  RootList list("root list");
  list.with([&](RootStore& s) { s.roots.push_back(root(1, "/a", true, false, true, uuid_text(kAccount))); });
  // With a zero umask nothing is masked off, so a file or folder created with default modes would
  // come out open to others and fail the check.
  const mode_t old_umask = ::umask(0);
  // The result is kept and asserted only after the umask is restored: it belongs to the whole
  // process, and a failing ASSERT returns at once, which would leave it at zero for later tests.
  const bool published = publish_vault_index(list, store, kAccount).ok();
  ::umask(old_umask);
  ASSERT_TRUE(published);
  for (const auto& [path, mode] : std::vector<std::pair<fs::path, mode_t>>{
           {store, 0700}, {store / "vault-index", 0700}, {store / "vault-index" / "index.json", 0600}}) {
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The wider mask also covers the setuid, setgid and sticky bits, so none of those may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
}

// Publishes three times: with an empty list, with a mixed list, and again with nothing changed.
// The steps build on each other through the same folder and list.
TEST(VaultIndexPublish, WritesOnlyTheAccountsRootsAndOnlyOnChange) {
  TempDir dir;
  const fs::path store = dir.path() / "store";
  const fs::path folder = store / "vault-index";
  RootList list("root list");
  const std::string mine = uuid_text(kAccount);

  // Nothing to publish: conflict copies still go, nothing is written.
  put(folder / "index (conflict from pc, 2026-01-01).json", "{}");
  ASSERT_TRUE(publish_vault_index(list, store, kAccount).ok());
  // An empty list without an existing index does not produce an empty index.json.
  EXPECT_FALSE(fs::exists(folder / "index.json"));
  EXPECT_FALSE(fs::exists(folder / "index (conflict from pc, 2026-01-01).json"));

  // Root 2 is added before root 1 to show that the output follows id order and not list order.
  list.with([&](RootStore& s) {
    s.roots.push_back(root(2, "/b", true, false, true, mine));
    s.roots.push_back(root(1, "/a", true, false, true, mine));
    s.roots.push_back(root(3, "/c", true, true, false, std::nullopt));   // removed, no owner: published
    s.roots.push_back(root(4, "/d", true, false, true, std::nullopt));   // live, no owner: left out
    s.roots.push_back(root(5, "/e", true, false, true, uuid_text(kOther)));
  });
  ASSERT_TRUE(publish_vault_index(list, store, kAccount).ok());
  // Roots 1 and 2 appear with name and version; root 3 appears only as a removal at its version,
  // 3. Roots 4 and 5 must be absent from both parts.
  const std::string expected = R"({"roots":{")" + uuid_text(id(1)) + R"(":{"display_name":"Root 1","version":1},")" +
                               uuid_text(id(2)) + R"(":{"display_name":"Root 2","version":2}},"removed":{")" +
                               uuid_text(id(3)) + R"(":3}})";
  EXPECT_EQ(slurp(folder / "index.json"), expected);

  const fs::path index_file = folder / "index.json";
  // Moved back an hour so that a rewrite would give a clearly different time; two writes in quick
  // succession could otherwise share a timestamp.
  fs::last_write_time(index_file, fs::last_write_time(index_file) - std::chrono::hours(1));
  // Read back from the file instead of computed, because the file system may store times more
  // coarsely than they were set.
  const auto stamp = fs::last_write_time(index_file);
  ASSERT_TRUE(publish_vault_index(list, store, kAccount).ok());
  EXPECT_EQ(fs::last_write_time(index_file), stamp);
  // index.json is the sole entry, so no temporary file or conflict copy remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // What a device publishes, every device loads back the same.
  const VaultIndex back = load_vault_index(folder);
  EXPECT_EQ(vault_index_json(back), expected);
}

// Checks the JSON for errors, then for a finished run, and finally the rewriting of warnings.
TEST(SyncOutcomeMapping, EveryErrorKindAndTheStatusForm) {
  // Passing nullopt means that no HTTP status was received, which is what separates an offline
  // result from an answer by the service.
  auto transport = [](std::string text, std::optional<int> status) { return SyncError::transport(text, status); };
  struct Case {
    SyncError error;
    std::string json;
  };
  // For transport errors the status picks the outcome: 401 is auth_failed, 403 is service_refused,
  // 500 and 503 are service_error. Without a status it is offline, except that the text
  // "unauthorized" gives auth_failed. The message is rebuilt from the status, so the URL never
  // reaches the user. Errors made by with_text keep their text as the message, while journal,
  // crypto and io failures report a code alone. Absent optional values are written as null.
  const std::vector<Case> cases = {
      {SyncError::of(SyncErrorKind::LedgerRegression), R"({"kind":"ledger_alert","fork":false})"},
      {SyncError::of(SyncErrorKind::LedgerFork), R"({"kind":"ledger_alert","fork":true})"},
      {SyncError::of(SyncErrorKind::QuotaExceeded), R"({"kind":"quota_exceeded"})"},
      {SyncError::of(SyncErrorKind::FileTooLarge), R"({"kind":"failed","code":"file_too_large"})"},
      {SyncError::of(SyncErrorKind::CommitConflict), R"({"kind":"failed","code":"conflict"})"},
      {transport("http://127.0.0.1:41401/v1/changes: connection refused", std::nullopt), R"({"kind":"offline"})"},
      {transport("http://127.0.0.1:41401/v1/changes: status 500", 500),
       R"({"kind":"failed","code":"service_error","message":"the sync service answered with status 500"})"},
      {transport("http://127.0.0.1:8080/v1/blobs: status 503", 503),
       R"({"kind":"failed","code":"service_error","message":"the sync service answered with status 503"})"},
      {transport("http://127.0.0.1:8080/v1/changes: status 403", 403),
       R"({"kind":"failed","code":"service_refused","message":"the sync service answered with status 403"})"},
      {transport("http://127.0.0.1:8080/v1/changes: status 401", 401), R"({"kind":"auth_failed"})"},
      {transport("unauthorized", std::nullopt), R"({"kind":"auth_failed"})"},
      {SyncError::rate_limited(std::nullopt), R"({"kind":"rate_limited","retryAfterSecs":null})"},
      {SyncError::rate_limited(30), R"({"kind":"rate_limited","retryAfterSecs":30})"},
      {SyncError::upgrade_required("2.0.0"), R"({"kind":"upgrade_required","minVersion":"2.0.0"})"},
      {SyncError::upgrade_required(std::nullopt), R"({"kind":"upgrade_required","minVersion":null})"},
      {SyncError::of(SyncErrorKind::VaultLayoutMismatch), R"({"kind":"failed","code":"vault_layout_mismatch"})"},
      {SyncError::of(SyncErrorKind::RootNotHydrated), R"({"kind":"failed","code":"root_not_hydrated"})"},
      {SyncError::of(SyncErrorKind::KdfDowngrade), R"({"kind":"failed","code":"kdf_downgrade"})"},
      {SyncError::of(SyncErrorKind::Interrupted), R"({"kind":"failed","code":"interrupted"})"},
      {SyncError::journal("x"), R"({"kind":"failed","code":"journal"})"},
      {SyncError::from_crypto(crypto::CryptoError::Decrypt), R"({"kind":"failed","code":"crypto"})"},
      {SyncError::io_error(std::make_error_code(std::errc::io_error)), R"({"kind":"failed","code":"io"})"},
      {SyncError::with_text(SyncErrorKind::TamperedBlob, "blob for 'x' failed"),
       R"({"kind":"failed","code":"tampered_blob","message":"blob for 'x' failed"})"},
      {SyncError::with_text(SyncErrorKind::BlobMissing, "blob for 'x' is missing"),
       R"({"kind":"failed","code":"blob_missing","message":"blob for 'x' is missing"})"},
      {SyncError::with_text(SyncErrorKind::FileNotPlaced, "'x' lies under a link"),
       R"({"kind":"failed","code":"file_not_placed","message":"'x' lies under a link"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_json(sync_error_outcome(c.error)), c.json) << format_sync_error(c.error);

  RunReport report;
  // The counters hold different values, 1 to 5, so two fields swapped in the JSON would be
  // noticed.
  report.uploaded = 1;
  report.downloaded = 2;
  report.renamed = 3;
  report.deleted = 4;
  report.conflict_copies = 5;
  // Only the number of paths is reported: two entries become "skippedTooLarge":2.
  report.too_large = {"a", "b"};
  // Alerts are set to show that they do not appear in the outcome JSON.
  report.alerts = {"added by the run, with local paths"};
  EXPECT_EQ(outcome_json(sync_error_outcome(report)),
            R"({"kind":"success","uploaded":1,"downloaded":2,"renamed":3,"deleted":4,"conflictCopies":5,)"
            R"("skippedTooLarge":2})");

  // Warnings show the paths a user knows; anything that is no routed vault path stays as written.
  const Uuid root = new_uuid_v4();
  // From here on `root` is the random id just made and hides the helper function of the same name.
  EngineConfig config;
  config.routes = {{"/home/u/Notes", root}};
  const std::string r = uuid_text(root);
  const std::string other = uuid_text(new_uuid_v4());  // a root without a folder here
  // A quoted path that starts with a routed root id gets that id replaced by its folder:
  // "<root>/a.md" becomes "/home/u/Notes/a.md". The apostrophe in "it's.md" must not cut the path
  // short or damage the rest of the sentence. An id without a route, a path without an id and a
  // text without quotes come back unchanged.
  const std::vector<std::pair<std::string, std::string>> warnings = {
      {"kept locally edited '" + r + "/a.md' that was deleted on another device",
       "kept locally edited '/home/u/Notes/a.md' that was deleted on another device"},
      {"blob for '" + r + "/sub/it's.md' failed verification twice; possible tampering, not placed",
       "blob for '/home/u/Notes/sub/it's.md' failed verification twice; possible tampering, not placed"},
      {"'" + other + "/x.md' is over the 9 byte cap; not downloaded",
       "'" + other + "/x.md' is over the 9 byte cap; not downloaded"},
      {"'a\\b.md' has a name other devices cannot use; not synced", "'a\\b.md' has a name other devices cannot use; not synced"},
      {"no quote at all", "no quote at all"},
  };
  for (const auto& [in, want] : warnings) EXPECT_EQ(readable_warning(config, in), want);
}

}  // namespace
}  // namespace vellumly::vault
