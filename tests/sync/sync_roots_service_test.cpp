// Sync roots and devices against the stand-in service with real runs of the engine: removing a
// root reclaims its cloud storage, two devices of one account share a root, and the device
// commands read and send what the service keeps.
#include <gtest/gtest.h>

#include <atomic>

#include "common/http_client.hpp"
#include "sync/client_fixture.hpp"
#include "sync/roots.hpp"
#include "vault/roots.hpp"

namespace vellumly::sync {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::ClientFixture;

// Both devices sign in with the same e-mail and passphrase and so land in one account, which the
// two-device test depends on.
constexpr const char* kEmail = "ada@example.com";
constexpr const char* kPassphrase = "correct horse battery staple";

std::string whole(const fs::path& p) { return vellumly::testing::read_file(p); }

// An installation that runs the real engine and counts its runs.
struct Device {
  ClientFixture f;
  // Shared with the run function below, which holds its own copy of the pointer. The counter
  // therefore lives as long as the function does. It is atomic because a run need not be on the
  // test's thread.
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  // A second device passes false and the address of the first one's service, so that both talk to
  // the same account. Address and run function are set before start, which needs them.
  explicit Device(bool own_service = true, std::string base_url = {}) : f(own_service) {
    f.shared_base_url = std::move(base_url);
    f.run = [runs = runs](RunInputs& in) {
      // Counted on entry, so a run that fails is counted too.
      ++*runs;
      return engine_run(in);
    };
    f.start();
  }
  // Asks the service's control side for the id, since the account's id is made by the service at
  // registration and not known to the test beforehand.
  std::string account() { return f.control_string("/totp", {{"email", kEmail}}, "account_id"); }
  // Goes through the command, so it sees the roots of the signed-in account, removed ones among
  // them. A name that is not found gives null.
  Json root_named(const std::string& name) {
    for (const auto& r : f.ok("sync_list_roots"))
      if (r["displayName"] == name) return r;
    return nullptr;
  }
  // The deletions the account's ledger holds.
  int tombstones() {
    // Reads the ledger straight from the service's control address, past the client under test. It
    // needs the fixture's own service, so in the two-device test it is called on A and not on B.
    common::http::Request r;
    r.url = f.service->control_url("/ledger?account=" + account());
    const Json ledger = Json::parse(common::http::perform(r).response.body);
    int n = 0;
    // The comparison adds 1 for an entry marked as deleted and 0 otherwise, also when the field is
    // missing.
    for (const auto& item : ledger["entries"]) n += item["entry"]["tombstone"] == true;
    return n;
  }
};

TEST(RootRemoval, AnOwnRootsStorageIsReclaimedAndOneRunFollows) {
  Device a;
  a.f.register_account(kEmail, kPassphrase);
  const fs::path notes = a.f.home.root() / "Notes";
  ASSERT_TRUE(a.f.ok("sync_add_root", {{"displayName", "Notes"}, {"localPath", notes.string()}}).is_null());
  vellumly::testing::write_file(notes / "a.md", "# A\n");
  // The note and the account's vault index.
  EXPECT_EQ(a.f.sync_and_wait()["lastOutcome"]["uploaded"], 2);
  // The starting point for the check after the removal: with no deletion in the ledger yet, the
  // one found there must come from the removal.
  ASSERT_EQ(a.tombstones(), 0);
  const std::string id = a.root_named("Notes")["rootId"];

  // Removing a root this device never had cannot reclaim anything and starts no run.
  const int runs_before = *a.runs;
  // The id is well formed but no entry has it. The error has to come before any run is started,
  // which the unchanged counter and status show.
  EXPECT_EQ(a.f.err("sync_remove_root", {{"rootId", "99999999-0000-4000-8000-000000000000"}}), "root_not_hydrated");
  EXPECT_EQ(*a.runs, runs_before);
  EXPECT_EQ(a.f.ok("sync_state")["syncRunning"], false);

  // While a run is held by a slow service, a removal is refused and changes nothing.
  a.f.fault({{"path", "/v1/changes"}, {"delay_ms", 1500}, {"status", 503}, {"body", {{"error", "slow"}}}});
  // Returns while the run is still waiting for the delayed answer. Those 1500 ms are the window in
  // which the removal below is tried. The 503 then ends the run as a failure, so it changes
  // nothing that later checks count on.
  a.f.ok("sync_now");
  const std::string before = whole(a.f.data() / "sync-vault.json");
  EXPECT_EQ(a.f.err("sync_remove_root", {{"rootId", id}}), "sync_running");
  EXPECT_EQ(whole(a.f.data() / "sync-vault.json"), before);
  while (a.f.ok("sync_state")["syncRunning"] == true) std::this_thread::yield();

  // Taken after the held run is over, so the difference below belongs to the removal alone.
  const int runs_then = *a.runs;
  ASSERT_TRUE(a.f.ok("sync_remove_root", {{"rootId", id}}).is_null());
  // The count is up as soon as the command returns, and the ledger below already has the deletion,
  // so the command waits for its run instead of just starting it.
  EXPECT_EQ(*a.runs, runs_then + 1);
  // The note's deletion was committed to the ledger.
  EXPECT_EQ(a.tombstones(), 1);
  const Json entry = a.root_named("Notes");
  EXPECT_EQ(entry["removed"], true);
  // Added as version 1, removed as version 2. The entry stays in the list with its flag, so the
  // removal can be told to other devices.
  EXPECT_EQ(entry["version"], 2);
  EXPECT_EQ(a.f.ok("sync_state")["syncRunning"], false);
  // The user's file stays on this device.
  EXPECT_EQ(whole(notes / "a.md"), "# A\n");
}

TEST(RootRemoval, AForeignRootIsForgottenWithoutAWordToTheService) {
  Device a;
  a.f.register_account(kEmail, kPassphrase);
  const std::string other = "cafebabe-0000-4000-8000-000000000000";
  const std::string foreign = "10000000-0000-4000-8000-000000000004";
  // Put straight into the store, because the commands give a new root to the signed-in account and
  // so cannot make one with another owner.
  a.f.manager->roots->with([&](vault::RootStore& store) {
    store.roots.push_back(vault::VaultRoot{*vault::parse_uuid(foreign), "Theirs", "/t", true, true, false, 3, other});
  });
  // Taken after the registration, whose requests would otherwise be counted. An equal number after
  // the removal means that not one request was sent.
  const std::size_t requests = a.f.requests().size();
  ASSERT_TRUE(a.f.ok("sync_remove_root", {{"rootId", foreign}}).is_null());
  EXPECT_EQ(a.f.requests().size(), requests);
  EXPECT_EQ(*a.runs, 0);
  const Json saved = Json::parse(whole(a.f.data() / "sync-vault.json"));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["removed"], true);
  // Raised from 3 to 4 once. The removal was also saved to the file, although no run took place.
  EXPECT_EQ(saved[0]["version"], 4);
}

TEST(TwoDevices, ARootWrittenOnOneAppearsOnTheOtherWhichListsAndLosesItsDevice) {
  Device a;
  a.f.register_account(kEmail, kPassphrase);
  const fs::path notes = a.f.home.root() / "Notes";
  ASSERT_TRUE(a.f.ok("sync_add_root", {{"displayName", "Notes"}, {"localPath", notes.string()}}).is_null());
  vellumly::testing::write_file(notes / "hello.md", "# Hello from A\n");
  ASSERT_EQ(a.f.sync_and_wait()["lastOutcome"]["kind"], "success");

  // Uses A's service, so A has to outlive B. Declared second, B is destroyed first.
  Device b(false, a.f.base_url());
  // Every call of B refreshes its token, so a revocation shows at B's next call.
  b.f.timing.access_token_margin = std::chrono::hours(1);
  // The constructor has already started B with the usual margin, so it is started again for the
  // new one to apply.
  b.f.start();
  // The sign-in has three steps in a fixed order: passphrase, one-time code, and the saving of the
  // key. B counts as signed in after the last one. The code is taken from A's fixture, which
  // registered the account.
  b.f.ok("sync_login", {{"email", kEmail}, {"passphrase", kPassphrase}, {"deviceName", "B"}});
  b.f.ok("sync_totp_verify", {{"code", a.f.totp(kEmail)}});
  ASSERT_EQ(b.f.ok("sync_login_persist_kek")["stage"], "signed_in");

  const Json status = b.f.sync_and_wait();
  ASSERT_EQ(status["lastOutcome"]["kind"], "success") << status.dump();
  // Nobody chose a folder for this root on B, so the run made one under the default folder, named
  // after the root.
  const fs::path arrived = b.f.data() / "Vellumly Sync" / "Notes";
  EXPECT_EQ(whole(arrived / "hello.md"), "# Hello from A\n");
  const Json there = b.root_named("Notes");
  EXPECT_EQ(there["localPath"], arrived.string());
  EXPECT_EQ(there["hydrated"], true);

  const fs::path chosen = b.f.home.root() / "Chosen";
  ASSERT_TRUE(b.f.ok("sync_adopt_root", {{"rootId", there["rootId"]}, {"localPath", chosen.string()}}).is_null());
  const Json roots = b.f.ok("sync_list_roots");
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0]["localPath"], chosen.string());
  EXPECT_TRUE(vault::read_root_marker(chosen, *vault::parse_uuid(there["rootId"].get<std::string>()), *vault::parse_uuid(a.account())));
  // The note went with the root: the next run finds it in place and deletes nothing anywhere.
  EXPECT_EQ(whole(chosen / "hello.md"), "# Hello from A\n");
  EXPECT_FALSE(fs::exists(arrived / "hello.md"));
  // If adoption changed the path and left the note behind, the next run would find it missing and
  // could take that for a deletion by the user, which would then spread to A. Zero here and in the
  // ledger shows that the move was not mistaken for one.
  EXPECT_EQ(b.f.sync_and_wait()["lastOutcome"]["deleted"], 0);
  EXPECT_EQ(a.tombstones(), 0);
  EXPECT_EQ(b.root_named("Notes")["hydrated"], true);

  const Json devices = b.f.ok("sync_list_devices");
  ASSERT_EQ(devices.size(), 2u) << devices.dump();
  std::string b_id;
  for (const auto& d : devices) {
    // Asked from B, so the flag must be true for B and false for A. The id of the current entry is
    // kept for the revocation.
    EXPECT_EQ(d["current"], d["name"] == "B") << d.dump();
    if (d["current"] == true) b_id = d["id"];
    EXPECT_FALSE(d["enrolledAt"].get<std::string>().empty());
  }
  ASSERT_FALSE(b_id.empty());
  // A revokes B, which leaves A's own session untouched. B is not told: it finds out when its next
  // call has to refresh the token and is refused, and it then changes its own stage.
  ASSERT_TRUE(a.f.ok("sync_revoke_device", {{"id", b_id}, {"totpCode", a.f.totp(kEmail)}}).is_null());
  EXPECT_EQ(a.f.stage(), "signed_in");
  EXPECT_EQ(b.f.err("sync_list_devices"), "session_expired");
  EXPECT_EQ(b.f.stage(), "session_expired");
}

struct Devices : ::testing::Test {
  ClientFixture f;
  void SetUp() override {
    f.start();
    f.register_account(kEmail, kPassphrase);
  }
  // Matches by the start of the path, so both the list and the calls for a single device are
  // counted. Comparing the number before and after shows whether a command reached the service.
  std::size_t device_calls() {
    std::size_t n = 0;
    for (const auto& r : f.requests()) n += r["path"].get<std::string>().starts_with("/v1/devices");
    return n;
  }
};

TEST_F(Devices, TheListIsReadLeniently) {
  const struct {
    const char* body;
    const char* listed;  // or the failure
    // Strict outside, lenient inside. The answer must be an object with an array under "devices",
    // or the call fails. Within the array an item without a text id is dropped, as with the id 5
    // and the bare 7. A field of the wrong type is emptied instead, so the number 1700000000
    // becomes "" and "yes" becomes false.
    bool fails;
  } cases[] = {
      {R"({"devices": []})", "[]", false},
      {R"({"devices": {}})", "server_error", true},
      {R"({})", "server_error", true},
      {R"([])", "server_error", true},
      {R"({"devices": [{"id": 5, "name": "x"}, 7, {"id": "a"},
          {"id": "b", "name": "Laptop", "enrolled_at": 1700000000, "current": true},
          {"id": "c", "name": 3, "enrolled_at": "2026-01-02T03:04:05Z", "current": "yes"}]})",
       R"([{"id":"a","name":"","enrolledAt":"","current":false},)"
       R"({"id":"b","name":"Laptop","enrolledAt":"","current":true},)"
       R"({"id":"c","name":"","enrolledAt":"2026-01-02T03:04:05Z","current":false}])",
       false},
  };
  for (const auto& c : cases) {
    // The fault answers the next call for this path and is then used up, so each case sets its
    // own, and the last listing in this test gets the real answer.
    f.fault({{"path", "/v1/devices"}, {"body", Json::parse(c.body)}});
    if (c.fails) EXPECT_EQ(f.err("sync_list_devices"), c.listed) << c.body;
    else EXPECT_EQ(f.ok("sync_list_devices").dump(), c.listed) << c.body;
  }
  f.fault({{"path", "/v1/devices"}, {"status", 429}, {"body", {{"error", "rate_limited"}, {"retry_after", 30}}}});
  // The waiting time from the body is joined to the error name, so the caller gets both in one
  // text.
  EXPECT_EQ(f.err("sync_list_devices"), "rate_limited:30");
  // The real answer: this device alone, marked current.
  const Json listed = f.ok("sync_list_devices");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["current"], true);
  // The last recorded request is the one the service really answered. The earlier ones met faults.
  const auto sent = f.requests("/v1/devices").back();
  EXPECT_EQ(sent["method"], "GET");
  EXPECT_TRUE(sent["headers"]["authorization"].get<std::string>().starts_with("Bearer "));
  EXPECT_EQ(sent["headers"]["x-vellumly-client-version"], "1.0.9");
}

TEST_F(Devices, ARevokedIdIsSentLowerCaseHyphenated) {
  const std::string lower = "0b8e1c2a-4f6d-4e3b-9a1c-5d7e2f8a9b0c";
  for (const std::string given : {"{0b8e1c2a-4f6d-4e3b-9a1c-5d7e2f8a9b0c}", "0B8E1C2A-4F6D-4E3B-9A1C-5D7E2F8A9B0C",
                                  "0b8e1c2a4f6d4e3b9a1c5d7e2f8a9b0c"}) {
    // Set for the lower-case path with hyphens alone. An id sent in the form it was given would
    // miss it, and no such device exists to give a success.
    f.fault({{"path", "/v1/devices/" + lower}, {"body", {{"revoked", true}}}});
    ASSERT_TRUE(f.ok("sync_revoke_device", {{"id", given}, {"totpCode", "123456"}}).is_null()) << given;
    const auto sent = f.requests("/v1/devices/" + lower);
    ASSERT_FALSE(sent.empty()) << given;
    EXPECT_EQ(sent.back()["method"], "DELETE");
    EXPECT_EQ(Json::parse(sent.back()["body"].get<std::string>()), Json({{"totp_code", "123456"}}));
    EXPECT_EQ(sent.back()["headers"]["content-type"], "application/json");
  }
  // The revoked id is not this device's own, so three confirmed revocations leave the session as
  // it was.
  EXPECT_EQ(f.stage(), "signed_in");
  const std::size_t calls = device_calls();
  // Text that is not a UUID is refused locally, as the unchanged count shows. It would otherwise
  // become part of the request's path.
  EXPECT_EQ(f.err("sync_revoke_device", {{"id", "laptop"}, {"totpCode", "123456"}}), "bad_device_id");
  EXPECT_EQ(device_calls(), calls);
}

TEST_F(Devices, RevokingThisDeviceEndsTheSessionOnlyWhenTheServiceConfirms) {
  const Json listed = f.ok("sync_list_devices");
  ASSERT_EQ(listed.size(), 1u);
  const std::string own = listed[0]["id"];
  // Status 200 with an empty body is no confirmation. The device may still be enrolled, so ending
  // the session here could sign the user out without the revocation having happened.
  f.fault({{"path", "/v1/devices/" + own}, {"status", 200}, {"raw", ""}});
  EXPECT_EQ(f.err("sync_revoke_device", {{"id", own}, {"totpCode", f.totp(kEmail)}}), "network");
  EXPECT_EQ(f.stage(), "signed_in");
  // This time the refusal comes from the service itself. A wrong code must leave the session alone
  // too, so that the user can try again.
  EXPECT_EQ(f.err("sync_revoke_device", {{"id", own}, {"totpCode", "000000"}}), "invalid_totp");
  EXPECT_EQ(f.stage(), "signed_in");
  ASSERT_TRUE(f.ok("sync_revoke_device", {{"id", own}, {"totpCode", f.totp(kEmail)}}).is_null());
  // Once the service confirms, the session is over at once, without waiting for a later call to be
  // refused, and its file is removed so that a restart does not bring it back.
  EXPECT_EQ(f.stage(), "session_expired");
  EXPECT_FALSE(fs::exists(f.data() / "sync-session.bin"));
}

}  // namespace
}  // namespace vellumly::sync
