// Two devices of one account syncing through the stand-in service: every scenario ends with equal
// trees on both, and files nobody edited keep their bytes and their modification time.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "sync_devices.hpp"
#include "vellumly-sync/engine.hpp"
#include "vellumly-sync/replay.hpp"

namespace vellumly::sync {
namespace {

using account::testing::FakeSyncService;
using crypto::testing::TempDir;
using namespace vellumly::sync::testing;

std::string describe(const SyncOutcome& o) { return outcome_json(o); }

// Root R ("Notes") on both; root S ("Work") nested inside R on A, a folder of its own on B.
struct Pair {
  // Declared first because the devices and paths below are built from it; it is also destroyed
  // last, after the devices that work inside it.
  TempDir dir;
  FakeSyncService& service;
  Account account;
  Uuid r = new_uuid_v4();
  Uuid s = new_uuid_v4();
  Device a{dir.path() / "A", account, service.base_url()};
  Device b{dir.path() / "B", account, service.base_url()};
  fs::path a_r = dir.path() / "A" / "Notes";
  fs::path a_s = a_r / "Work";
  fs::path b_r = dir.path() / "B" / "Notes";
  fs::path b_s = dir.path() / "B" / "Work";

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

  // ASSERT_EQ returns from this helper alone, so a failed sync is recorded but the calling
  // scenario carries on with its next step.
  void sync(Device& d) {
    const SyncOutcome o = d.sync();
    ASSERT_EQ(o.kind, SyncOutcome::Kind::Success) << describe(o);
  }
  // Three syncs are needed to exchange changes both ways: A sends its own, B takes them and sends
  // its own, and A takes those.
  void settle() {
    for (Device* d : {&a, &b, &a}) sync(*d);
  }
  // On A the folder of S lies inside R, so a_s is passed along to make A's R comparable with B's,
  // where Work is a sibling. The two index files must match byte for byte, not just in meaning.
  void expect_equal_trees() {
    EXPECT_EQ(tree(a_r, a_s), tree(b_r));
    EXPECT_EQ(tree(a_s), tree(b_s));
    EXPECT_EQ(slurp(a.store() / "vault-index" / "index.json"), slurp(b.store() / "vault-index" / "index.json"));
  }
};

// One service process serves the whole suite; tests stay apart because each Pair makes its own
// folders and fresh root ids.
class SyncRun : public ::testing::Test {
 protected:
  // The folder must exist before the service, which logs into it; teardown deletes in the opposite
  // order.
  static void SetUpTestSuite() { log_dir = new TempDir; service = new FakeSyncService(log_dir->path() / "log"); }
  static void TearDownTestSuite() {
    delete service;
    delete log_dir;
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
  // regex_match below needs the whole name to fit: eight lowercase hex digits, a date, and no
  // folder in front, so a copy placed in a subfolder would not be counted.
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
         // The edit starts on B, so two syncs are enough: B sends it and A takes it.
         for (Device* d : {&p.b, &p.a}) p.sync(*d);
       },
       [](Pair& p) { EXPECT_EQ(slurp(p.a_r / "a.md"), "alpha, edited on B\n"); }},
      {"rename within a root",
       [](Pair& p) {
         fs::rename(p.a_r / "a.md", p.a_r / "sub" / "renamed.md");
         const SyncOutcome o = p.a.sync();
         // A move must be recognised by its content: one rename and no upload, rather than a new
         // file plus a deletion.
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
         // The same note leaves R and enters S, so the rename spans two root ids; on B the roots
         // are separate folders and the file has to change folder there as well.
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
         put(p.a_r / "plan.md", "A's plan\n");
         put(p.b_r / "plan.md", "B's plan\n");
         // A syncs first, so its text is already in the ledger when B syncs. B must then give
         // plan.md to A's text and keep its own as a conflict copy, which the last sync brings to
         // A.
         p.settle();
       },
       [&](Pair& p) {
         EXPECT_EQ(slurp(p.a_r / "plan.md"), "A's plan\n");
         int copies = 0;
         // Counting on B is enough, because the scenario loop has already compared both trees
         // before it calls check.
         for (const auto& [name, bytes] : tree(p.b_r)) {
           if (std::regex_match(name, conflict_name)) {
             ++copies;
             EXPECT_EQ(bytes, "B's plan\n");
           }
         }
         EXPECT_EQ(copies, 1);
       }},
      {"remote delete of an edited note",
       [](Pair& p) {
         fs::remove(p.a_r / "a.md");
         p.sync(p.a);
         // B edits before it has heard of the deletion, so its next sync meets a remote delete of
         // a locally changed file. The edit must win, with an alert, and A's last sync restores
         // the note there.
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
         // Had R also carried the files of the nested S, they would show up on B as Notes/Work.
         EXPECT_FALSE(fs::exists(p.b_r / "Work"));
       }},
      {"colliding index.json",
       [](Pair& p) {
         // Each device adds a root the other does not know, so both change index.json before
         // either has seen the other's version.
         const Uuid t = new_uuid_v4(), u = new_uuid_v4();
         put(p.dir.path() / "A" / "T" / "t.md", "t\n");
         put(p.dir.path() / "B" / "U" / "u.md", "u\n");
         p.a.add_root(t, "T", p.dir.path() / "A" / "T");
         p.b.add_root(u, "U", p.dir.path() / "B" / "U");
         // Five alternating syncs give both devices room to merge the index, fetch the other's new
         // root into their home folder and agree on the result.
         for (Device* d : {&p.a, &p.b, &p.a, &p.b, &p.a}) p.sync(*d);
         EXPECT_EQ(slurp(p.b.home() / "T" / "t.md"), "t\n");
         EXPECT_EQ(slurp(p.a.home() / "U" / "u.md"), "u\n");
         const VaultIndex index = load_vault_index(p.a.store() / "vault-index");
         EXPECT_TRUE(index.roots.count(t) && index.roots.count(u));
       },
       [](Pair&) {}},
  };

  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    // A fresh pair for every scenario, settled first, so that act starts from two equal devices
    // and leftovers of one scenario cannot reach the next.
    Pair p(*service);
    p.settle();
    p.expect_equal_trees();
    // Taken after settling and compared per device: the point is that act's syncs do not rewrite
    // the file, not that A and B hold the same time.
    const auto stamp_a = fs::last_write_time(p.a_r / "untouched.md");
    const auto stamp_b = fs::last_write_time(p.b_r / "untouched.md");
    sc.act(p);
    // Runs before check, so a check that looks at one device speaks for both.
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
  // The whole outcome text is compared, so a single counter other than zero fails the test.
  EXPECT_EQ(describe(o),
            R"({"kind":"success","uploaded":0,"downloaded":0,"renamed":0,"deleted":0,"conflictCopies":0,"skippedTooLarge":0})");
  EXPECT_EQ(tree(p.a_r), before);
}

TEST_F(SyncRun, CapShrunkExactlyTheCapArrivesOneByteMoreIsTooLarge) {
  Pair p(*service);
  // 1 << 20 is 1,048,576 bytes: exact.bin has just that many and over.bin has 1,048,577. The small
  // cap replaces the default so that the limit can be tested without huge files.
  constexpr std::uint64_t kCap = 1u << 20;
  put(p.a_r / "exact.bin", std::string(kCap, 'x'));
  put(p.a_r / "over.bin", std::string(kCap + 1, 'y'));
  RunOptions small;
  small.per_file_cap = kCap;
  const SyncOutcome sent = p.a.sync(small);
  // There was no settle() before, so this run also carries the files Pair created; the test
  // therefore looks at the skipped count rather than at the uploads.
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

  Account bad_token;
  bad_token.token = "bad-token";
  Device refused(p.dir.path() / "refused", bad_token, service->base_url());
  EXPECT_EQ(describe(refused.sync()), R"({"kind":"auth_failed"})");

  // A wrong key: failed "crypto", and the roots are refreshed all the same.
  Account wrong;
  wrong.kek = crypto::SecretKey(crypto::testing::key_of(7));
  Device locked(p.dir.path() / "locked", wrong, service->base_url());
  // Removed so that finding it again after the run proves that this very sync wrote it; the list
  // is empty because no root was added to this device.
  fs::remove(locked.base / "sync-vault.json");
  EXPECT_EQ(describe(locked.sync()), R"({"kind":"failed","code":"crypto"})");
  EXPECT_EQ(slurp(locked.base / "sync-vault.json"), "[]");

  // A root scan that fails ends the run with its text before anything else.
  Device blocked(p.dir.path() / "blocked", p.account, service->base_url());
  // The index names a root this device has no folder for, while its home path is taken by a plain
  // file, so the folder cannot be created under it.
  put(blocked.store() / "vault-index" / "index.json",
      R"({"roots":{")" + uuid_text(new_uuid_v4()) + R"(":["Blocked",1]}})");
  put(blocked.home(), "a file where the folder should be");
  const SyncOutcome o = blocked.sync();
  EXPECT_EQ(o.kind, SyncOutcome::Kind::Failed);
  // Searched for rather than compared, since the code carries the error's text and not a fixed
  // word as in the cases above.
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
  // On A "linked" is an ordinary folder, so the file syncs normally from there; on B the same path
  // leads through the link and out of the root.
  put(p.a_r / "linked" / "secret.md", "would overwrite\n");
  p.sync(p.a);
  p.sync(p.b);
  EXPECT_EQ(slurp(outside / "secret.md"), "outside the root\n");
  EXPECT_NE(std::find(p.b.alerts.begin(), p.b.alerts.end(),
                      "'" + uuid_text(p.r) + "/linked/secret.md' lies under a link on this device; skipped download"),
            p.b.alerts.end());

  // B's root R is not hydrated: a file missing there is not a deletion.
  fs::remove(p.b_r / "plan.md");
  // Both roots are routed but S alone is in the hydrated set. The engine is driven by hand from
  // here, because the test needs a set that differs from the device's own.
  EngineConfig config = build_engine_context(p.b.store(), {{p.b_r, p.r}, {p.b_s, p.s}}, {p.s}, p.account.id,
                                             p.account.keys);
  auto client = new_ledger_client(p.b.url, p.account.token);
  auto context = replay_journal(std::move(config), std::move(client));
  ASSERT_TRUE(context.ok());
  EXPECT_EQ(root_statuses(*context).at(p.r), RootStatus::Partial);
  RunReport report;
  auto pushed = push_changes(*context, report);
  ASSERT_TRUE(pushed.ok()) << format_sync_error(pushed.error());
  // plan.md is gone from disk, yet no op may be journalled for it: with R partial, a missing file
  // may simply not have arrived.
  EXPECT_TRUE(context->state.pending_ops.empty());
  EXPECT_EQ(report.deleted, 0u);
}

TEST_F(SyncRun, ReclaimCommitsATombstoneForEveryFileOfTheRoot) {
  Pair p(*service);
  p.settle();
  std::vector<Route> routes;
  std::set<Uuid> hydrated;
  // The routes and ids are copied out inside the callback, so the reclaim calls below work on one
  // fixed view of the roots.
  p.a.roots.with([&](RootStore& s) {
    routes = read_root_markers(s.roots, p.account.id);
    hydrated = hydrated_root_ids(s.roots);
  });
  auto reclaim = [&](const Uuid& id) {
    return describe(reclaim_removed_root(id, routes, p.a.store(), hydrated, p.account.id, p.account.kek,
                                         p.account.bundle, p.a.url, p.account.token));
  };
  // The nil id and an id no device knows must both be refused with the same code before the real
  // reclaim.
  EXPECT_EQ(reclaim(kNilRootId), R"({"kind":"failed","code":"root_not_hydrated"})");
  EXPECT_EQ(reclaim(new_uuid_v4()), R"({"kind":"failed","code":"root_not_hydrated"})");
  // deleted is 1 because w.md is the one file S holds.
  EXPECT_EQ(reclaim(p.s),
            R"({"kind":"success","uploaded":0,"downloaded":0,"renamed":0,"deleted":1,"conflictCopies":0,"skippedTooLarge":0})");
  EXPECT_TRUE(fs::exists(p.a_s / "w.md"));  // the folder is the caller's to empty
  p.sync(p.b);
  EXPECT_FALSE(fs::exists(p.b_s / "w.md"));
}

}  // namespace
}  // namespace vellumly::sync
