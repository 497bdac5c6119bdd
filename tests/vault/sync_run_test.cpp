// Two devices of one account syncing through the stand-in service: every scenario ends with equal
// trees on both, and files nobody edited keep their bytes and their modification time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "sync_devices.hpp"
#include "crypto/sealed.hpp"
#include "vault/engine.hpp"
#include "vault/replay.hpp"

namespace vellumly::vault {
namespace {

using account::testing::FakeSyncService;
using crypto::testing::TempDir;
using namespace vellumly::vault::testing;

std::string describe(const SyncOutcome& o) { return outcome_json(o); }

// Root R ("Notes") on both; root S ("Work") nested inside R on A, a folder of its own on B.
struct Pair {
  TempDir dir;
  FakeSyncService& service;
  // Declared before the devices because they keep a reference to it; `dir` comes first of all, so
  // the folders are removed only after everything using them is gone.
  Account account;
  Uuid r = new_uuid_v4();
  Uuid s = new_uuid_v4();
  Device a{dir.path() / "A", account, service.base_url()};
  Device b{dir.path() / "B", account, service.base_url()};
  fs::path a_r = dir.path() / "A" / "Notes";
  fs::path a_s = a_r / "Work";
  fs::path b_r = dir.path() / "B" / "Notes";
  fs::path b_s = dir.path() / "B" / "Work";

  // Only A gets files. B starts with empty folders, so the first settle() also tests a full
  // download into both roots.
  explicit Pair(FakeSyncService& svc) : service(svc) {
    put(a_r / "a.md", "alpha\n");
    put(a_r / "plan.md", "the plan\n");
    put(a_r / "untouched.md", "nobody edits me\n");
    put(a_r / "sub" / "deep.md", "deep\n");
    put(a_s / "w.md", "work\n");
    a.add_root(r, "Notes", a_r);
    a.add_root(s, "Work", a_s);
    b.add_root(r, "Notes", b_r);
    b.add_root(s, "Work", b_s);
  }

  // The assertion ends only this helper, not the calling test. A failed run is reported, and the
  // scenario goes on to its later checks.
  void sync(Device& d) {
    const SyncOutcome o = d.sync();
    ASSERT_EQ(o.kind, SyncOutcome::Kind::Success) << describe(o);
  }
  // Three runs are needed for changes on both sides: A sends its own, B takes them and sends its
  // own, and A then takes what B sent.
  void settle() {
    for (Device* d : {&a, &b, &a}) sync(*d);
  }
  void expect_equal_trees() {
    // S lies inside R on A but beside it on B, so A's copy of R is compared without the Work
    // folder, and S is compared on its own.
    EXPECT_EQ(tree(a_r, a_s), tree(b_r));
    EXPECT_EQ(tree(a_s), tree(b_s));
    EXPECT_EQ(slurp(a.store() / "vault-index" / "index.json"), slurp(b.store() / "vault-index" / "index.json"));
  }
};

class SyncRun : public ::testing::Test {
 protected:
  // The service writes its log below `log_dir`, so the folder is made first and deleted last. Both
  // are shared by the whole suite; separation comes from each Pair having its own account.
  static void SetUpTestSuite() { log_dir = new TempDir; service = new FakeSyncService(log_dir->path() / "log"); }
  static void TearDownTestSuite() {
    delete service;
    delete log_dir;
    service = nullptr;
    log_dir = nullptr;
  }
  static TempDir* log_dir;
  static FakeSyncService* service;
};
TempDir* SyncRun::log_dir = nullptr;
FakeSyncService* SyncRun::service = nullptr;

TEST_F(SyncRun, TwoDeviceScenarios) {
  struct Scenario {
    const char* name;
    std::function<void(Pair&)> act;  // changes and syncs
    std::function<void(Pair&)> check;
  };
  // The device part and the date change from run to run, so the copy's name can only be matched by
  // pattern: eight hex digits, then a date. The whole relative path must match, so the copy has to
  // lie at the top of the root.
  const std::regex conflict_name(R"(plan \(conflict from [0-9a-f]{8}, \d{4}-\d{2}-\d{2}\)\.md)");
  const std::vector<Scenario> scenarios = {
      {"add",
       [](Pair& p) {
         put(p.a_r / "new" / "n.md", "new note\n");
         p.settle();
       },
       [](Pair& p) { EXPECT_EQ(slurp(p.b_r / "new" / "n.md"), "new note\n"); }},
      {"modify",
       [](Pair& p) {
         put(p.b_r / "a.md", "alpha, edited on B\n");
         // Only B changed something, so its run followed by one of A is enough.
         for (Device* d : {&p.b, &p.a}) p.sync(*d);
       },
       [](Pair& p) { EXPECT_EQ(slurp(p.a_r / "a.md"), "alpha, edited on B\n"); }},
      {"rename within a root",
       [](Pair& p) {
         fs::rename(p.a_r / "a.md", p.a_r / "sub" / "renamed.md");
         const SyncOutcome o = p.a.sync();
         // The move must be recognised as the same file in a new place. An upload count of 0 shows
         // that the content was not sent again.
         EXPECT_EQ(o.renamed, 1u) << describe(o);
         EXPECT_EQ(o.uploaded, 0u) << describe(o);
         p.sync(p.b);
       },
       [](Pair& p) {
         EXPECT_FALSE(fs::exists(p.b_r / "a.md"));
         EXPECT_EQ(slurp(p.b_r / "sub" / "renamed.md"), "alpha\n");
       }},
      {"rename across roots",
       [](Pair& p) {
         // The two paths belong to different roots, yet this still has to count as one rename and
         // not as a deletion plus a new file.
         fs::rename(p.a_r / "a.md", p.a_s / "moved.md");
         const SyncOutcome o = p.a.sync();
         EXPECT_EQ(o.renamed, 1u) << describe(o);
         p.sync(p.b);
       },
       [](Pair& p) {
         EXPECT_FALSE(fs::exists(p.b_r / "a.md"));
         EXPECT_EQ(slurp(p.b_s / "moved.md"), "alpha\n");
       }},
      {"delete",
       [](Pair& p) {
         fs::remove(p.a_r / "sub" / "deep.md");
         p.settle();
       },
       [](Pair& p) { EXPECT_FALSE(fs::exists(p.b_r / "sub" / "deep.md")); }},
      {"both edit one note",
       [](Pair& p) {
         // A runs first in settle(), so its version is committed and keeps the name. B finds its
         // own edit in conflict and must save it as a copy.
         put(p.a_r / "plan.md", "A's plan\n");
         put(p.b_r / "plan.md", "B's plan\n");
         p.settle();
       },
       [&](Pair& p) {
         EXPECT_EQ(slurp(p.a_r / "plan.md"), "A's plan\n");
         int copies = 0;
         for (const auto& [name, bytes] : tree(p.b_r)) {
           if (std::regex_match(name, conflict_name)) {
             ++copies;
             EXPECT_EQ(bytes, "B's plan\n");
           }
         }
         // More than one copy would mean that the conflict was handled again in a later run.
         EXPECT_EQ(copies, 1);
       }},
      {"remote delete of an edited note",
       [](Pair& p) {
         fs::remove(p.a_r / "a.md");
         p.sync(p.a);
         // B edits the note before it has heard of the deletion. The edit must win: the file stays
         // on B, an alert tells of it, and A gets the file back.
         put(p.b_r / "a.md", "alpha, kept on B\n");
         p.sync(p.b);
         EXPECT_NE(std::find(p.b.alerts.begin(), p.b.alerts.end(),
                             "kept locally edited '" + uuid_text(p.r) + "/a.md' that was deleted on another device"),
                   p.b.alerts.end());
         p.sync(p.a);
       },
       [](Pair& p) { EXPECT_EQ(slurp(p.a_r / "a.md"), "alpha, kept on B\n"); }},
      {"nested root",
       [](Pair& p) {
         put(p.a_s / "inner.md", "inner\n");
         p.settle();
       },
       [](Pair& p) {
         EXPECT_EQ(slurp(p.b_s / "inner.md"), "inner\n");
         // A file of the nested root belongs to S alone. Had A also listed it under R, B would
         // have a Work folder inside Notes.
         EXPECT_FALSE(fs::exists(p.b_r / "Work"));
       }},
      {"colliding index.json",
       [](Pair& p) {
         // Each device adds a root the other does not know, so both change the shared index before
         // seeing the other's version.
         const Uuid t = new_uuid_v4(), u = new_uuid_v4();
         put(p.dir.path() / "A" / "T" / "t.md", "t\n");
         put(p.dir.path() / "B" / "U" / "u.md", "u\n");
         p.a.add_root(t, "T", p.dir.path() / "A" / "T");
         p.b.add_root(u, "U", p.dir.path() / "B" / "U");
         // Goes back and forth more often than settle(), because the index itself must be merged
         // and sent on before both stores hold the same bytes.
         for (Device* d : {&p.a, &p.b, &p.a, &p.b, &p.a}) p.sync(*d);
         // B has no folder of its own for root T, so the run makes one under home(), named after
         // the root.
         EXPECT_EQ(slurp(p.b.home() / "T" / "t.md"), "t\n");
         EXPECT_EQ(slurp(p.a.home() / "U" / "u.md"), "u\n");
         const VaultIndex index = load_vault_index(p.a.store() / "vault-index");
         EXPECT_TRUE(index.roots.count(t) && index.roots.count(u));
       },
       [](Pair&) {}},
  };

  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    Pair p(*service);
    p.settle();
    p.expect_equal_trees();
    // Taken after the first settle(), when the file is in place on both devices. An unchanged time
    // later shows that no run rewrote the file, even with equal bytes.
    const auto stamp_a = fs::last_write_time(p.a_r / "untouched.md");
    const auto stamp_b = fs::last_write_time(p.b_r / "untouched.md");
    sc.act(p);
    p.expect_equal_trees();
    sc.check(p);
    EXPECT_EQ(slurp(p.b_r / "untouched.md"), "nobody edits me\n");
    EXPECT_EQ(fs::last_write_time(p.a_r / "untouched.md"), stamp_a);
    EXPECT_EQ(fs::last_write_time(p.b_r / "untouched.md"), stamp_b);
  }
}

TEST_F(SyncRun, NoChangeRunIsQuietAndWritesNothingToTheRoots) {
  Pair p(*service);
  p.settle();
  const auto before = tree(p.a_r);
  const SyncOutcome o = p.a.sync();
  // Compares the whole outcome text, so a stray message or warning fails the test as well as a
  // wrong count.
  EXPECT_EQ(describe(o),
            R"({"kind":"success","uploaded":0,"downloaded":0,"renamed":0,"deleted":0,"conflictCopies":0,"skippedTooLarge":0})");
  EXPECT_EQ(tree(p.a_r), before);
}

TEST_F(SyncRun, EverythingARunMakesInTheStoreIsPrivate) {
  // With no umask, files get exactly the mode the code asks for. Under a usual umask, a mode that
  // is too wide could be narrowed by the system and pass unnoticed. It is set before the Pair so
  // that the stores are created under it.
  const mode_t old_umask = ::umask(0);
  Pair p(*service);
  p.settle();
  // A root B has no folder for yet: its files wait in the store until the run makes one.
  const Uuid elsewhere = new_uuid_v4();
  const fs::path a_x = p.dir.path() / "A" / "Elsewhere";
  put(a_x / "far" / "x.md", "far away\n");
  p.a.add_root(elsewhere, "Elsewhere", a_x);
  p.sync(p.a);
  p.sync(p.b);
  ::umask(old_umask);
  for (Device* d : {&p.a, &p.b}) {
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(d->store())) {
      struct stat st{};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      if (S_ISDIR(st.st_mode)) {
        // The mask includes the set-id and sticky bits, so the mode must be exactly 0700, with
        // nothing added.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << e.path();
      } else {
        ++files;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
      }
    }
    // Without this an empty store would pass, since the loop above would have checked nothing.
    EXPECT_GE(files, 2u) << "the walk saw the journal and the index";
  }
  EXPECT_EQ(slurp(p.b.home() / "Elsewhere" / "far" / "x.md"), "far away\n");
}

TEST_F(SyncRun, CapShrunkExactlyTheCapArrivesOneByteMoreIsTooLarge) {
  Pair p(*service);
  constexpr std::uint64_t kCap = 1u << 20;
  // The limit is inclusive. A file of 1048576 bytes is sent and arrives; one of 1048577 is counted
  // as skipped, and the run still succeeds.
  put(p.a_r / "exact.bin", std::string(kCap, 'x'));
  put(p.a_r / "over.bin", std::string(kCap + 1, 'y'));
  RunOptions small;
  small.per_file_cap = kCap;
  const SyncOutcome sent = p.a.sync(small);
  EXPECT_EQ(sent.skipped_too_large, 1u) << describe(sent);
  const SyncOutcome got = p.b.sync(small);
  ASSERT_EQ(got.kind, SyncOutcome::Kind::Success) << describe(got);
  EXPECT_EQ(fs::file_size(p.b_r / "exact.bin"), kCap);
  EXPECT_FALSE(fs::exists(p.b_r / "over.bin"));
}

TEST_F(SyncRun, OutcomesOfTheServiceAndTheKeys) {
  // Nothing listens on a port that holds "401": offline, never a sign-in prompt.
  Pair p(*service);
  Device lost(p.dir.path() / "lost", p.account, "http://127.0.0.1:41401");
  EXPECT_EQ(describe(lost.sync()), R"({"kind":"offline"})");

  // Differs from a working account only in its token, so the refusal comes from signing in and not
  // from the keys.
  Account bad_token;
  bad_token.token = "bad-token";
  Device refused(p.dir.path() / "refused", bad_token, service->base_url());
  EXPECT_EQ(describe(refused.sync()), R"({"kind":"auth_failed"})");

  // A wrong key: failed "crypto", and the roots are refreshed all the same.
  Account wrong;
  // The bundle was sealed under the key set in the constructor, so it no longer opens with this
  // one.
  wrong.kek = crypto::SecretKey(crypto::testing::key_of(7));
  Device locked(p.dir.path() / "locked", wrong, service->base_url());
  // Clears the way: if the file is there after the failed run, that run must have written it. The
  // device has no roots, hence the empty list.
  fs::remove(locked.base / "sync-vault.json");
  EXPECT_EQ(describe(locked.sync()), R"({"kind":"failed","code":"crypto"})");
  EXPECT_EQ(slurp(locked.base / "sync-vault.json"), "[]");

  // A root scan that fails ends the run with its text before anything else.
  Device blocked(p.dir.path() / "blocked", p.account, service->base_url());
  // The index names a root this device has no folder for, so the run must create one under home().
  // The next step puts a plain file there, and creating the folder fails.
  put(blocked.store() / "vault-index" / "index.json",
      R"({"roots":{")" + uuid_text(new_uuid_v4()) + R"(":["Blocked",1]}})");
  put(blocked.home(), "a file where the folder should be");
  const SyncOutcome o = blocked.sync();
  EXPECT_EQ(o.kind, SyncOutcome::Kind::Failed);
  EXPECT_NE(o.code.find("io failure"), std::string::npos) << describe(o);
  EXPECT_FALSE(fs::exists(blocked.store() / ".vellumly-sync"));
}

TEST_F(SyncRun, PartialRootsNeverPushDeletionsAndLinksAreNeverFollowed) {
  Pair p(*service);
  p.settle();
  // A link inside the root pointing outside: never listed, never written through.
  const fs::path outside = p.dir.path() / "outside";
  put(outside / "secret.md", "outside the root\n");
  fs::create_directory_symlink(outside, p.b_r / "linked");
  // On A this is a real folder with the same name as B's link. Writing through the link would
  // replace the file of that name outside the root.
  put(p.a_r / "linked" / "secret.md", "would overwrite\n");
  p.sync(p.a);
  // Uses the device's own sync() because the run is expected to fail, which the Pair's helper
  // would report as an error.
  const SyncOutcome held = p.b.sync();
  EXPECT_EQ(held.code, "file_not_placed") << describe(held);
  EXPECT_EQ(held.message, "'" + (p.b_r / "linked" / "secret.md").string() +
                              "' lies under a link on this device; not downloaded");
  EXPECT_EQ(slurp(outside / "secret.md"), "outside the root\n");
  // Once the link is moved away the file arrives: the run never passed it by.
  fs::rename(p.b_r / "linked", p.dir.path() / "link moved away");
  p.sync(p.b);
  EXPECT_EQ(slurp(p.b_r / "linked" / "secret.md"), "would overwrite\n");
  EXPECT_EQ(slurp(outside / "secret.md"), "outside the root\n");

  // B's root R is not hydrated: a file missing there is not a deletion.
  fs::remove(p.b_r / "plan.md");
  // Both roots have a folder, but only S is listed as hydrated. The engine must therefore treat R
  // as partly present.
  EngineConfig config = build_engine_context(p.b.store(), {{p.b_r, p.r}, {p.b_s, p.s}}, {p.s}, p.account.id,
                                             p.account.keys);
  auto client = new_ledger_client(p.b.url, p.account.token);
  auto context = replay_journal(std::move(config), std::move(client));
  ASSERT_TRUE(context.ok());
  EXPECT_EQ(root_statuses(*context).at(p.r), RootStatus::Partial);
  RunReport report;
  // Calls the push step directly, without a full run around it, so the empty queue and the zero
  // count speak of this step alone.
  auto pushed = push_changes(*context, report);
  ASSERT_TRUE(pushed.ok()) << format_sync_error(pushed.error());
  EXPECT_TRUE(context->state.pending_ops.empty());
  EXPECT_EQ(report.deleted, 0u);
}

TEST_F(SyncRun, ReclaimCommitsATombstoneForEveryFileOfTheRoot) {
  Pair p(*service);
  p.settle();
  // Reads the routes and the hydrated set from A's root list, since reclaim works on a root id and
  // takes these as arguments instead of the list.
  std::vector<Route> routes;
  std::set<Uuid> hydrated;
  p.a.roots.with([&](RootStore& s) {
    routes = read_root_markers(s.roots, p.account.id);
    hydrated = hydrated_root_ids(s.roots);
  });
  auto reclaim = [&](const Uuid& id) {
    return describe(reclaim_removed_root(id, routes, p.a.store(), hydrated, p.account.id, p.account.kek,
                                         p.account.bundle, p.a.url, p.account.token));
  };
  // An id that is not in the hydrated set is refused before anything is deleted, whether it is the
  // nil id or simply unknown.
  EXPECT_EQ(reclaim(kNilRootId), R"({"kind":"failed","code":"root_not_hydrated"})");
  EXPECT_EQ(reclaim(new_uuid_v4()), R"({"kind":"failed","code":"root_not_hydrated"})");
  // Root S holds one file, w.md, so one deletion is expected. R's files must not be counted,
  // although S lies inside R on this device.
  EXPECT_EQ(reclaim(p.s),
            R"({"kind":"success","uploaded":0,"downloaded":0,"renamed":0,"deleted":1,"conflictCopies":0,"skippedTooLarge":0})");
  EXPECT_TRUE(fs::exists(p.a_s / "w.md"));  // the folder is the caller's to empty
  p.sync(p.b);
  EXPECT_FALSE(fs::exists(p.b_s / "w.md"));
}

}  // namespace
}  // namespace vellumly::vault

namespace vellumly::vault {
namespace {

using account::testing::FakeSyncService;
using crypto::testing::TempDir;
using namespace vellumly::vault::testing;

// One stand-in for the suite; every scenario draws an account (a ledger) of its own.
class SyncFaults : public SyncRun {
 protected:
  // A fault is used up after `times` hits, whichever device causes them. Arm it after the runs
  // that should go through, right before the one it is meant for.
  static void arm(const std::string& name, int times = 1, json::Json arg = nullptr) {
    service->control("/ledger-fault", {{"name", name}, {"times", times}, {"arg", arg}});
  }
  // The service outlives the single test, so hits that were not used up would otherwise strike the
  // next one.
  void TearDown() override { service->control("/ledger-fault/clear", json::Json::object()); }
  // The live files of the account's ledger: path to its last version.
  static std::map<std::string, std::uint64_t> live_files(const Account& account) {
    common::http::Request r;
    r.url = service->control_url("/ledger?token=" + account.token);
    const json::Value doc = json::parse(common::http::perform(r).response.body);
    // Keyed by file id and filled in ledger order, so a rename replaces the old path and a
    // tombstone removes the file. The last entry of a file decides its version.
    std::map<std::string, std::pair<std::string, std::uint64_t>> last;  // file id -> path, version
    std::set<std::string> gone;
    for (const auto& item : doc.find("entries")->as_array()) {
      const json::Value& e = *item.find("entry");
      const std::string file = e.find("file_id")->as_string();
      const auto ct = account::base64_decode(e.find("path_ct")->as_string());
      const auto path = crypto::decrypt_path(*ct, account.keys.data_key);
      EXPECT_TRUE(path.ok());
      if (e.find("tombstone")->as_bool()) {
        gone.insert(file);
        last.erase(file);
      } else {
        gone.erase(file);
        last[file] = {*path, e.find("version")->as_uint()};
      }
    }
    std::map<std::string, std::uint64_t> out;
    for (const auto& [file, pv] : last) out[pv.first] = pv.second;
    return out;
  }
};

TEST_F(SyncFaults, TamperedBlobsAndFeeds) {
  struct Case {
    const char* what;
    std::function<void()> arm_fault;
    std::string outcome;  // of B's run without message and warnings; empty: success
    bool placed;
    std::string alert;
  };
  // A damaged blob is fetched a second time, so one flipped byte is survived and two are not. Feed
  // faults refuse the page itself: no file is placed, and the journal stays as it was.
  const std::vector<Case> cases = {
      {"a blob byte flipped once", [] { arm("flip_blob_byte"); }, "", true, ""},
      {"a blob byte flipped twice", [] { arm("flip_blob_byte", 2); },
       R"({"kind":"failed","code":"tampered_blob"})", false,
       "failed verification twice; possible tampering, not placed"},
      {"one extra byte", [] { arm("extra_blob_byte"); }, R"({"kind":"failed","code":"tampered_blob"})", false,
       "is longer than its signed size; possible tampering, not placed"},
      {"a seq gap", [] { arm("feed_gap"); }, R"({"kind":"ledger_alert","fork":false})", false, ""},
      {"a bad signature", [] { arm("feed_bad_sig"); }, R"({"kind":"failed","code":"crypto"})", false, ""},
      {"a short signature", [] { arm("feed_short_sig"); }, R"({"kind":"failed","code":"crypto"})", false, ""},
      {"a changed chain field breaks the signature", [] { arm("feed_unknown_last_seen"); },
       R"({"kind":"failed","code":"crypto"})", false, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Pair p(*service);
    p.settle();
    put(p.a_r / "fresh.md", "fresh\n");
    p.sync(p.a);
    const auto journal = journal_path(p.b.store());
    const auto before = fs::file_size(journal);
    // Comes after A's run, which would otherwise use up the fault before B gets to it.
    k.arm_fault();
    const SyncOutcome o = p.b.sync();
    SyncOutcome bare = o;
    // The message and the warnings hold temporary paths, so they are taken out before the fixed
    // text is compared and are checked on their own further down.
    bare.message.clear();
    bare.warnings.clear();
    if (k.outcome.empty()) {
      EXPECT_EQ(o.kind, SyncOutcome::Kind::Success) << outcome_json(o);
    } else {
      EXPECT_EQ(outcome_json(bare), k.outcome);
      // Applies to the feed faults, the failing cases without an alert. A rejected page must leave
      // no trace in the journal; for a damaged blob no such demand is made.
      if (k.alert.empty()) EXPECT_EQ(fs::file_size(journal), before);
    }
    EXPECT_EQ(fs::exists(p.b_r / "fresh.md"), k.placed);
    // The alert names the file by root id and path within the root, while the outcome further down
    // names it by its local path.
    const bool alerted = std::any_of(p.b.alerts.begin(), p.b.alerts.end(), [&](const std::string& a) {
      return !k.alert.empty() && a == "blob for '" + uuid_text(p.r) + "/fresh.md' " + k.alert;
    });
    EXPECT_EQ(alerted, !k.alert.empty());
    if (!k.alert.empty()) {
      // The user reads it with the local path, as the run's error and among its warnings.
      const std::string shown = "blob for '" + (p.b_r / "fresh.md").string() + "' " + k.alert;
      EXPECT_EQ(o.message, shown);
      EXPECT_EQ(o.warnings, std::vector<std::string>{shown});
    }
    if (k.outcome.empty() && k.alert.empty()) EXPECT_TRUE(p.b.alerts.empty());
    // Whatever went wrong, the head never passed the file: a clean run brings it.
    p.sync(p.b);
    EXPECT_EQ(slurp(p.b_r / "fresh.md"), "fresh\n");
  }

  // Entries signed with the account's key, as a device of the account could commit them.
  auto commit_signed = [&](Pair& p, const std::string& name, const Hash32& last_seen, std::string blob_ref) {
    common::http::Request r;
    r.url = service->control_url("/ledger?token=" + p.account.token);
    const json::Value doc = json::parse(common::http::perform(r).response.body);
    WireEntry e;
    e.file_id = new_uuid_v4();
    e.path_ct = *crypto::seal_path(p.account.keys.data_key, uuid_text(p.r) + "/" + name);
    e.size = 80;
    e.version = 1;
    e.device_id = new_uuid_v4();
    e.blob_ref = std::move(blob_ref);
    e.wrapped_ck = crypto::Bytes(73, 1);
    e.op_id = new_uuid_v4();
    const auto head = account::base64_decode(doc.find("head")->find("head_hash")->as_string());
    // Links the entry to the ledger's current head, so it continues the chain properly and only
    // the field a test chooses is odd.
    std::copy(head->begin(), head->end(), e.prev_entry_hash.begin());
    e.last_seen_head = last_seen;
    // The signature covers the manifest of the entry, so it is made after the other fields are
    // set. A field changed later would fail as a bad signature instead of the case intended.
    const auto sig = p.account.keys.signing_key.sign(canonical_manifest(e));
    e.entry_sig.assign(sig.begin(), sig.end());
    ASSERT_TRUE(commit_entry(new_ledger_client(p.a.url, p.account.token), e).ok());
  };

  // A fork: an entry that claims a head this device never saw.
  {
    Pair p(*service);
    p.settle();
    const auto journal = journal_path(p.b.store());
    const auto before = fs::file_size(journal);
    Hash32 unknown{};
    unknown.fill(9);
    // The blob reference is well formed here, so the unknown head is the only thing for B to
    // object to.
    commit_signed(p, "forked.md", unknown, uuid_text(new_uuid_v4()));
    EXPECT_EQ(outcome_json(p.b.sync()), R"({"kind":"ledger_alert","fork":true})");
    EXPECT_EQ(fs::file_size(journal), before);
  }

  // A blob reference that is no UUID text is never put into a URL or a file name.
  {
    Pair p(*service);
    p.settle();
    commit_signed(p, "odd.md", Hash32{}, "../../escape");
    // Every run says so: the entry is never passed by as if it had been taken.
    for (int run = 0; run < 2; ++run) {
      EXPECT_EQ(p.b.sync().code, "tampered_blob");
      EXPECT_FALSE(fs::exists(p.b_r / "odd.md"));
      EXPECT_NE(std::find(p.b.alerts.begin(), p.b.alerts.end(),
                          "blob for '" + uuid_text(p.r) +
                              "/odd.md' failed verification twice; possible tampering, not placed"),
                p.b.alerts.end());
    }
    EXPECT_FALSE(fs::exists(p.dir.path() / "escape"));
  }

  // The extra byte's own text, from the pull itself.
  Pair p(*service);
  p.settle();
  put(p.a_r / "fresh.md", "fresh\n");
  p.sync(p.a);
  std::vector<Route> routes;
  p.b.roots.with([&](RootStore& s) { routes = read_root_markers(s.roots, p.account.id); });
  auto context = replay_journal(build_engine_context(p.b.store(), routes, {p.r, p.s}, p.account.id, p.account.keys),
                                new_ledger_client(p.b.url, p.account.token));
  ASSERT_TRUE(context.ok());
  // Armed after A's upload and B's replay, right before the pull that is to meet it.
  arm("extra_blob_byte");
  RunReport report;
  auto pulled = pull_changes(*context, report);
  ASSERT_FALSE(pulled.ok());
  // A direct pull gives the error as the engine words it, with the root id. Turning this into the
  // local path happens in the full run.
  EXPECT_EQ(format_sync_error(pulled.error()),
            "blob for '" + uuid_text(p.r) + "/fresh.md' is longer than its signed size; possible tampering, not placed");
}

// A file B cannot take never lets its head pass the entry: B's run fails and names the file, A's
// later edit of it still arrives once the cause is gone, and B's own edits reach A meanwhile lost
// nowhere.
TEST_F(SyncFaults, ARefusedFileHoldsTheHeadAndLaterEditsStillArrive) {
  constexpr std::uint64_t kSmallCap = 1u << 20;
  struct Case {
    const char* what;
    std::string name;     // the file A adds, inside root R
    std::string content;  // its first version; the second appends to it
    std::function<void(Pair&)> cause;
    std::function<RunOptions()> options;  // of B's refused runs
    std::function<void(Pair&)> cure;
    std::string code;
    std::string says;
  };
  const auto defaults = [] { return RunOptions{}; };
  const std::vector<Case> cases = {
      {"tampered twice", "fresh.md", "fresh\n", [](Pair&) { arm("flip_blob_byte", 2); }, defaults, [](Pair&) {},
       "tampered_blob", "failed verification twice; possible tampering, not placed"},
      {"missing on the service", "fresh.md", "fresh\n",
       [](Pair& p) {
         common::http::Request r;
         r.url = p.service.control_url("/ledger?token=" + p.account.token);
         const json::Value doc = json::parse(common::http::perform(r).response.body);
         const std::string ref = doc.find("entries")->as_array().back().find("entry")->find("blob_ref")->as_string();
         p.service.fault({{"path", "/v1/blobs/" + ref}, {"status", 404}, {"body", {{"error", "not_found"}}}});
       },
       defaults, [](Pair&) {}, "blob_missing", "is missing on the server; not placed"},
      {"over B's cap", "big.bin", std::string(kSmallCap + 1, 'b'), [](Pair&) {},
       [] {
         // The file is one byte larger than this cap, so B refuses what A could send under the
         // default one. The cure is simply the later run with default options.
         RunOptions o;
         o.per_file_cap = kSmallCap;
         return o;
       },
       [](Pair&) {}, "file_not_placed", "is over the 1048576 byte cap; not downloaded"},
      {"under a link on B", "linked/fresh.md", "fresh\n",
       [](Pair& p) { fs::create_directory_symlink(p.dir.path() / "elsewhere", p.b_r / "linked"); }, defaults,
       [](Pair& p) { fs::remove(p.b_r / "linked"); }, "file_not_placed", "lies under a link on this device; not downloaded"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Pair p(*service);
    p.settle();
    // Must exist in every case: the checks below ask whether it is empty, and the link case points
    // into it.
    fs::create_directories(p.dir.path() / "elsewhere");
    put(p.a_r / k.name, k.content);
    p.sync(p.a);
    // B's own edit, made before the refused run. It must neither be lost nor be kept from reaching
    // A in the end.
    put(p.b_r / "a.md", "alpha, edited on B meanwhile\n");
    k.cause(p);
    const SyncOutcome refused = p.b.sync(k.options());
    EXPECT_EQ(refused.code, k.code) << describe(refused);
    // The message must give both the reason and the local path, so the user can tell which file is
    // held back.
    EXPECT_NE(refused.message.find(k.says), std::string::npos) << describe(refused);
    EXPECT_NE(refused.message.find((p.b_r / k.name).string()), std::string::npos) << describe(refused);
    EXPECT_TRUE(fs::is_empty(p.dir.path() / "elsewhere"));
    // Refused again while the cause lasts (a tampered blob was only tampered twice).
    if (k.code == "file_not_placed") EXPECT_EQ(p.b.sync(k.options()).code, k.code);

    // The second version is committed while B still lacks the first. Had B's head moved past the
    // refused entry, the cleared case could end with a stale or missing file.
    put(p.a_r / k.name, k.content + "second version\n");
    p.sync(p.a);
    k.cure(p);
    p.sync(p.b);
    p.sync(p.a);
    EXPECT_EQ(slurp(p.b_r / k.name), k.content + "second version\n");
    EXPECT_EQ(slurp(p.a_r / "a.md"), "alpha, edited on B meanwhile\n");
    p.expect_equal_trees();
    EXPECT_TRUE(fs::is_empty(p.dir.path() / "elsewhere"));
  }
}

// The service's "forked" is checked against the chain before any file moves: an entry that
// extends its file's history stands, and a real conflict keeps both versions.
TEST_F(SyncFaults, ForkAnswersAreCheckedAgainstTheChain) {
  const std::regex conflict_name(R"(plan \(conflict from [0-9a-f]{8}, \d{4}-\d{2}-\d{2}\)\.md)");
  {
    SCOPED_TRACE("a lone edit answered forked");
    Pair p(*service);
    p.settle();
    put(p.a_r / "plan.md", "A's plan\n");
    // The edit is good, but the commit is answered with "forked". Believing that answer blindly
    // would make a conflict copy of a file nobody else touched.
    arm("forked");
    const SyncOutcome o = p.a.sync();
    ASSERT_EQ(o.kind, SyncOutcome::Kind::Success) << describe(o);
    EXPECT_EQ(o.uploaded, 1u) << describe(o);
    EXPECT_EQ(o.conflict_copies, 0u) << describe(o);
    EXPECT_EQ(slurp(p.a_r / "plan.md"), "A's plan\n");
    p.settle();
    p.expect_equal_trees();
    EXPECT_EQ(slurp(p.b_r / "plan.md"), "A's plan\n");
    for (const auto& [name, bytes] : tree(p.a_r)) EXPECT_FALSE(std::regex_match(name, conflict_name)) << name;
  }
  {
    SCOPED_TRACE("both edit, every commit answered forked");
    Pair p(*service);
    p.settle();
    put(p.a_r / "plan.md", "A's plan\n");
    put(p.b_r / "plan.md", "B's plan\n");
    // Allows more hits than one, so the commits of both devices meet the answer. The outcome must
    // equal that of an ordinary conflict: A keeps the name, and B's text becomes a single copy.
    arm("forked", 10);
    p.settle();
    p.expect_equal_trees();
    EXPECT_EQ(slurp(p.a_r / "plan.md"), "A's plan\n");
    int copies = 0;
    for (const auto& [name, bytes] : tree(p.b_r)) {
      if (!std::regex_match(name, conflict_name)) continue;
      ++copies;
      EXPECT_EQ(bytes, "B's plan\n");
    }
    EXPECT_EQ(copies, 1);
  }
}

// Answers of a service that is there but failing are not "offline".
TEST_F(SyncFaults, ServiceErrorsSayWhatTheServiceAnswered) {
  Pair p(*service);
  p.settle();
  for (const int status : {500, 502, 503}) {
    // Makes the feed request fail with a status while the connection itself works, so the outcome
    // must give the number the service answered and not claim to be offline.
    service->fault({{"path", "/v1/changes"}, {"status", status}, {"body", {{"error", "unavailable"}}}});
    const SyncOutcome o = p.b.sync();
    EXPECT_EQ(describe(o), R"({"kind":"failed","code":"service_error","message":"the sync service answered with status )" +
                               std::to_string(status) + R"("})");
  }
  put(p.a_r / "after.md", "after the outage\n");
  p.settle();
  EXPECT_EQ(slurp(p.b_r / "after.md"), "after the outage\n");
}

// B holds a pulled change and local work; its run is broken somewhere, then run again cleanly.
// Whatever broke it, both devices and the service end where an unbroken run leads.
struct CrashScenario {
  Pair p;
  // The order matters. Both devices are level first, then A publishes a change B has not pulled,
  // and then B gets one of each kind of local work: new files in both roots, an edit, a rename, a
  // deletion and a large file.
  explicit CrashScenario(FakeSyncService& service) : p(service) {
    p.settle();
    put(p.a_r / "remote.md", "from A\n");
    p.sync(p.a);
    put(p.b_r / "n1.md", "one\n");
    put(p.b_s / "n2.md", "two\n");
    put(p.b_r / "a.md", "alpha, modified\n");
    fs::rename(p.b_r / "plan.md", p.b_r / "plan2.md");
    fs::remove(p.b_r / "sub" / "deep.md");
    std::string big(9u << 20, '\0');
    // Plain i * 7 would repeat every 256 bytes. The slow second term shifts the pattern: byte 0 is
    // 0, but byte 4096 is 1, so blocks of the file differ from one another.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4093);
    put(p.b_r / "big.bin", big);
    // B goes through the driver from now on: its root list is the file.
    p.b.roots.with([](RootStore& s) { EXPECT_TRUE(save_vault_roots(s).ok()); });
  }
  struct Result {
    std::map<std::string, std::string> a_r, a_s, b_r, b_s;
    // Left empty by finish(); the caller fills it in from the ledger. Versions are part of the
    // comparison, so a change committed twice shows up even when the trees agree.
    std::map<std::string, std::uint64_t> live;
    bool operator==(const Result&) const = default;
  };
  // Which parts differ, by their paths only (the big file would flood the log).
  static std::string differences(const Result& got, const Result& want) {
    std::string out;
    auto keys = [](const auto& m) {
      std::string k;
      for (const auto& [path, v] : m) k += path + " ";
      return k;
    };
    auto one = [&](const char* what, const auto& g, const auto& w) {
      if (g != w) out += std::string(what) + ": got [" + keys(g) + "] want [" + keys(w) + "]\n";
    };
    one("A root", got.a_r, want.a_r);
    one("A nested", got.a_s, want.a_s);
    one("B root", got.b_r, want.b_r);
    one("B work", got.b_s, want.b_s);
    one("live", got.live, want.live);
    return out;
  }
  // Live files with the roots' ids, which every scenario draws anew, written as R and S.
  std::map<std::string, std::uint64_t> named(const std::map<std::string, std::uint64_t>& live) const {
    std::map<std::string, std::uint64_t> out;
    for (const auto& [path, version] : live) {
      std::string k = path;
      // A UUID's text is 36 characters long, so "<id>/a.md" becomes "R/a.md". Without this the
      // maps of two scenarios could never be equal.
      if (k.starts_with(uuid_text(p.r))) k = "R" + k.substr(36);
      if (k.starts_with(uuid_text(p.s))) k = "S" + k.substr(36);
      out[k] = version;
    }
    return out;
  }
  Result finish(SyncFaults& suite) {
    // B runs cleanly to its end before A does, so that A's single run can pick up everything B had
    // to send.
    auto [status, out] = p.b.sync_process();
    EXPECT_NE(out.find(R"("kind":"success")"), std::string::npos) << out;
    p.sync(p.a);
    (void)suite;
    return Result{tree(p.a_r, p.a_s), tree(p.a_s), tree(p.b_r), tree(p.b_s), {}};
  }
};

// Where an unbroken run of the scenario ends, and how many journal bytes that run appends.
std::pair<CrashScenario::Result, std::uint64_t> unbroken(SyncFaults& suite, FakeSyncService& service,
                                                         const std::function<std::map<std::string, std::uint64_t>(
                                                             const Account&)>& live) {
  // A scenario of its own gives the measure for the others. The ledger reader is passed in because
  // it is a protected member of the fixture, which a free function cannot reach.
  CrashScenario reference(service);
  const auto journal = journal_path(reference.p.b.store());
  // Taken after the scenario is set up, so the difference counts only the bytes of the one run in
  // finish().
  const std::uint64_t start = fs::file_size(journal);
  auto expected = reference.finish(suite);
  expected.live = reference.named(live(reference.p.account));
  return {expected, fs::file_size(journal) - start};
}

TEST_F(SyncFaults, KilledAtJournalBytesTheNextRunEndsWhereAnUnbrokenOneDoes) {
  const auto [expected, length] = unbroken(*this, *service, live_files);
  // Keeps the sample marks meaningful: 65 must lie well inside the run's journal, or nothing would
  // be interrupted there.
  ASSERT_GT(length, 1000u);
  ASSERT_TRUE(expected.live.count("R/big.bin"));

  // Every byte, or every STRIDE-th, from scripts/sync-kill-sweep; a spread sample otherwise.
  std::vector<std::uint64_t> marks;
  const char* every = std::getenv("VELLUMLY_SYNC_KILL_EVERY");
  // Text that is no number, or 0, parses as 0 and is raised to 1, which means every byte. Only an
  // unset variable gives 0 and selects the small sample.
  const std::uint64_t stride = every ? std::max<std::uint64_t>(1, std::strtoull(every, nullptr, 10)) : 0;
  if (stride) {
    for (std::uint64_t n = 0; n <= length; n += stride) marks.push_back(n);
  } else {
    // One mark near the start, one in the middle and one a byte short of the end. For a length of
    // 5000 these are 65, 2500 and 4999.
    marks = {65, length / 2, length - 1};
  }
  for (const std::uint64_t n : marks) {
    SCOPED_TRACE("killed at journal byte " + std::to_string(n));
    CrashScenario run(*service);
    const std::uint64_t before = fs::file_size(journal_path(run.p.b.store()));
    auto [status, out] = run.p.b.sync_process(n);
    // A mark below the length must kill the driver, seen here as status -1. At n == length the run
    // has written all it had and ends normally with 0.
    EXPECT_EQ(status, n < length ? -1 : 0) << out;
    // The journal has grown by exactly n bytes, so the cut really fell inside a record where the
    // mark says, and the next run has to cope with that torn end.
    EXPECT_EQ(fs::file_size(journal_path(run.p.b.store())), before + n);
    auto got = run.finish(*this);
    got.live = run.named(live_files(run.p.account));
    EXPECT_EQ(CrashScenario::differences(got, expected), "");
  }
}

TEST_F(SyncFaults, CutOffRunsTheNextRunEndsWhereAnUnbrokenOneDoes) {
  const auto [expected, length] = unbroken(*this, *service, live_files);
  const std::vector<std::pair<const char*, json::Json>> cut_offs = {{"commit_lost", nullptr},
                                                                      {"drop_after_chunk", 3}};
  for (const auto& [fault, arg] : cut_offs) {
    SCOPED_TRACE(fault);
    CrashScenario run(*service);
    // Armed after the scenario is built, because its own preparing runs also talk to the service
    // and could use the fault up.
    arm(fault, 1, arg);
    auto [status, out] = run.p.b.sync_process();
    // Shows that the fault did strike. Had the run succeeded, the comparison below would only
    // repeat the unbroken case.
    EXPECT_EQ(out.find(R"("kind":"success")"), std::string::npos) << out;
    // The same store is used again with no fault left, so this run must pick up the half-done work
    // without sending it twice or losing it.
    auto got = run.finish(*this);
    got.live = run.named(live_files(run.p.account));
    EXPECT_EQ(CrashScenario::differences(got, expected), "");
  }
}

}  // namespace
}  // namespace vellumly::vault
