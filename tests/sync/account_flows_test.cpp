// The account flows end to end: the page's commands against the stand-in service, with a real
// keyring and real files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "sync/client_fixture.hpp"
#include "sync/flows.hpp"
#include "account/base64.hpp"

namespace vellumly::sync {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::ClientFixture;

// The mixed case matters: sync_state must give the address back as typed, and the sign-in tests
// compare it with other spellings.
constexpr const char* kEmail = "Ada@Example.com";
constexpr const char* kPassphrase = "correct horse battery staple";

std::string whole(const fs::path& p) { return vellumly::testing::read_file(p); }

TEST(Registration, EndsSignedInAndARestartUnlocksFromTheKeyring) {
  ClientFixture f;
  ASSERT_TRUE(f.keyring_ready());
  f.start();
  ::testing::internal::CaptureStderr();
  const Json codes = f.register_account(kEmail, kPassphrase);
  ASSERT_TRUE(codes.is_array());
  EXPECT_EQ(codes.size(), 8u);
  EXPECT_EQ(f.stage(), "signed_in");
  // The codes are shown once: a second verify is out of stage.
  EXPECT_EQ(f.err("sync_totp_verify", {{"code", f.totp(kEmail)}}), "wrong_stage");
  for (const char* name : {"sync-kek.bin", "sync-session.bin"}) {
    struct stat st {};
    ASSERT_EQ(::stat((f.data() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  const auto finish = f.requests("/v1/auth/register/finish");
  ASSERT_EQ(finish.size(), 1u);
  const Json body = Json::parse(finish[0]["body"].get<std::string>());
  EXPECT_EQ(body["kdf"]["m_kib"], 65536);
  EXPECT_EQ(body["device_name"], default_device_name());
  EXPECT_EQ(finish[0]["headers"]["x-vellumly-client-version"], "1.0.9");

  // Taken as base64 because the search at the end looks for the key as text.
  const std::string kek = account::base64_encode(*f.manager->state.kek);
  f.restart();
  EXPECT_EQ(f.stage(), "signed_in");
  EXPECT_EQ(f.ok("sync_state")["email"], kEmail);
  // The first run refreshes the empty token once; the second reuses it.
  EXPECT_TRUE(f.ok("sync_now").is_null());
  while (f.ok("sync_state")["syncRunning"] == true) std::this_thread::yield();
  // The loop above has to finish first, since sync_now answers sync_running while a run is active.
  EXPECT_TRUE(f.ok("sync_now").is_null());
  while (f.ok("sync_state")["syncRunning"] == true) std::this_thread::yield();
  EXPECT_EQ(f.requests("/v1/auth/refresh").size(), 1u);
  // The account's store folder is named after the id the service gave it, so the test has to ask
  // the service for it.
  const std::string account = f.control_string("/totp", {{"email", kEmail}}, "account_id");
  for (const auto& folder : {f.data() / "sync-state", f.data() / "sync-state" / "accounts" / account}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  EXPECT_EQ(f.ok("sync_state")["lastOutcome"]["kind"], "success");

  // Neither the passphrase nor the key nor a token reached a log line or a file in the clear.
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Both tokens are read after the runs, when the refresh has filled in the access token. An empty
  // text would be found in any file and fail the search.
  const std::string refresh = std::get<SignedIn>(f.manager->state.stage).refresh_token;
  const std::string access = std::get<SignedIn>(f.manager->state.stage).access_token;
  for (const std::string& secret : {std::string(kPassphrase), kek, refresh, access}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
    for (const auto& e : fs::recursive_directory_iterator(f.home.home())) {
      if (!e.is_regular_file()) continue;
      EXPECT_EQ(whole(e.path()).find(secret), std::string::npos) << e.path();
    }
  }
}

TEST(Registration, StepsRefuseOutOfStageAndAStaleConfirmChangesNothing) {
  ClientFixture f;
  f.start();
  EXPECT_EQ(f.err("sync_confirm_email", {{"code", "1"}}), "wrong_stage");
  EXPECT_EQ(f.err("sync_set_passphrase", {{"passphrase", "x"}}), "wrong_stage");
  f.ok("sync_begin_registration", {{"email", kEmail}});
  EXPECT_EQ(f.err("sync_confirm_email", {{"code", "not the code"}}), "invalid_code");
  EXPECT_EQ(f.stage(), "email_sent");
  // A confirm whose registration was replaced while it waited does not move the new one.
  f.fault({{"path", "/v1/auth/verify-email"}, {"delay_ms", 300}, {"body", Json::object()}});
  // The log may already hold the confirm with the wrong code, so the wait below looks for the
  // count to grow, not for a first entry.
  const auto asked = f.requests("/v1/auth/verify-email").size();
  std::thread confirm([&] { EXPECT_EQ(f.err("sync_confirm_email", {{"code", "1"}}), "wrong_stage"); });
  // Once the service has the request, the command has taken its copy of the stage.
  while (f.requests("/v1/auth/verify-email").size() == asked) std::this_thread::yield();
  {
    // The confirm command is still running on the other thread, so the stage may only be replaced
    // under the manager's lock.
    std::lock_guard lock(f.manager->state_lock);
    f.manager->state.stage = EmailSent{"another", kEmail};
  }
  confirm.join();
  // The late success was dropped: the replacement registration is still waiting for its own code,
  // so the later steps below are refused too.
  EXPECT_EQ(f.stage(), "email_sent");
  EXPECT_EQ(f.err("sync_persist_kek"), "wrong_stage");
  EXPECT_EQ(f.err("sync_totp_enroll"), "wrong_stage");
}

TEST(SignIn, ANewDeviceGetsTheKeysAndAnOldStoreGoes) {
  ClientFixture f;
  f.start();
  f.register_account(kEmail, kPassphrase);
  const std::string account = f.control_string("/totp", {{"email", kEmail}}, "account_id");
  // A second installation: a fresh data folder with a store left from long ago.
  fs::remove(f.data() / "sync-kek.bin");
  // With both the key file and the session file gone, the restarted client knows nothing of the
  // account, while the service still has it.
  fs::remove(f.data() / "sync-session.bin");
  f.restart();
  const auto old_store = f.data() / "sync-state" / "accounts" / account;
  fs::create_directories(old_store);
  vellumly::testing::write_file(old_store / "journal", "old");
  EXPECT_EQ(f.err("sync_login", {{"email", kEmail}, {"passphrase", "wrong passphrase"}}), "invalid_credentials");
  f.ok("sync_login", {{"email", kEmail}, {"passphrase", kPassphrase}, {"deviceName", "  laptop "}});
  EXPECT_EQ(f.stage(), "login_totp");
  // Unlike the verify that ends a registration, this one returns no recovery codes. The sign-in is
  // not complete either: the key is still to be written to disk.
  EXPECT_TRUE(f.ok("sync_totp_verify", {{"code", f.totp(kEmail)}}).is_null());
  EXPECT_EQ(f.stage(), "awaiting_login_kek_persist");
  const auto verify = f.requests("/v1/auth/totp/verify");
  // This device has no key, so the verify asks for the key bundle. In the next test the client
  // still holds its keys and sends false.
  EXPECT_EQ(Json::parse(verify.back()["body"].get<std::string>())["include_bundle"], true);
  // The device name travels exactly as entered, surrounding spaces included.
  EXPECT_EQ(Json::parse(f.requests("/v1/auth/login/finish").back()["body"].get<std::string>())["device_name"],
            "  laptop ");
  // Writing the key file completes the sign-in, and by then the store left under the same account
  // id is gone, so old sync state is not picked up again.
  EXPECT_EQ(f.ok("sync_login_persist_kek")["stage"], "signed_in");
  EXPECT_FALSE(fs::exists(old_store));
  f.restart();
  EXPECT_EQ(f.stage(), "signed_in");
}

TEST(SignIn, TheSameAccountWithKeysAndAnotherAccountAreTold) {
  ClientFixture f;
  f.start();
  f.register_account(kEmail, kPassphrase);
  // Apart from ASCII case, only the trailing space differs from the registered address, and that
  // is enough to count as another account: the comparison does not trim.
  EXPECT_EQ(f.err("sync_login", {{"email", "ada@example.COM "}, {"passphrase", kPassphrase}}),
            "account_switch_requires_logout");
  EXPECT_EQ(f.err("sync_login", {{"email", "bob@example.com"}, {"passphrase", kPassphrase}}),
            "account_switch_requires_logout");
  // ASCII case only: the same account, which keeps its keys.
  f.ok("sync_login", {{"email", "ADA@example.com"}, {"passphrase", kPassphrase}});
  // The client still has its keys, so the verify leads straight to signed_in without the step that
  // persists a key.
  EXPECT_TRUE(f.ok("sync_totp_verify", {{"code", f.totp(kEmail)}}).is_null());
  EXPECT_EQ(f.stage(), "signed_in");
  // The spelling used for the latest sign-in replaces the registered one.
  EXPECT_EQ(f.ok("sync_state")["email"], "ADA@example.com");
  EXPECT_EQ(Json::parse(f.requests("/v1/auth/totp/verify").back()["body"].get<std::string>())["include_bundle"], false);
}

TEST(SignIn, APendingSignInExpiresWithALogoutOnlyWhenASignInCommandNoticesIt) {
  ClientFixture f;
  // With a limit of zero, a pending sign-in has already expired at the next check. The
  // registration below still completes, so the limit does not apply to it.
  f.timing.pending_sign_in_limit = std::chrono::seconds(0);
  f.start();
  f.register_account(kEmail, kPassphrase);
  fs::remove(f.data() / "sync-kek.bin");
  f.restart();
  // Waiting for the code: the status notices, and no logout is sent.
  f.ok("sync_login", {{"email", kEmail}, {"passphrase", kPassphrase}});
  // stage() itself calls sync_state, and that call is what notices the expiry.
  EXPECT_EQ(f.stage(), "signed_out");
  EXPECT_EQ(f.requests("/v1/auth/logout").size(), 0u);
  // Waiting for the key file: a sign-in command notices and revokes the new session.
  f.timing.pending_sign_in_limit = std::chrono::seconds(900);
  // f.timing is what the next start() hands over; the manager already running has to be changed
  // through its own timing.
  f.manager->timing.pending_sign_in_limit = std::chrono::seconds(900);
  f.ok("sync_login", {{"email", kEmail}, {"passphrase", kPassphrase}});
  f.ok("sync_totp_verify", {{"code", f.totp(kEmail)}});
  // Lowered only now, so that the login and the code get through and the persist step is the first
  // command to find the sign-in expired.
  f.manager->timing.pending_sign_in_limit = std::chrono::seconds(0);
  EXPECT_EQ(f.err("sync_login_persist_kek"), "wrong_stage");
  EXPECT_EQ(f.requests("/v1/auth/logout").size(), 1u);
  // The expired sign-in must not leave its key on disk.
  EXPECT_FALSE(fs::exists(f.data() / "sync-kek.bin"));
}

// Each case gives the refresh one answer and checks what sync_now reports and whether the session
// survives. A refusal, or a readable 200 with only an access_token, ends the session; rate
// limiting, overload, an unreadable body and a demand to upgrade keep it.
TEST(AccessToken, ServiceAnswersToTheRefreshKeepOrEndTheSession) {
  struct Case {
    std::string name;
    Json fault;
    // The error text sync_now gives. A retry_after is appended to the code after a colon, so
    // rate_limited with 30 becomes "rate_limited:30".
    std::string answer;
    std::string stage;
    bool upgrade;
  };
  const std::vector<Case> cases = {
      {"rate limited", {{"status", 429}, {"body", {{"error", "rate_limited"}, {"retry_after", 30}}}}, "rate_limited:30",
       "signed_in", false},
      {"overloaded", {{"status", 503}}, "server_error", "signed_in", false},
      {"refused", {{"status", 401}, {"body", {{"error", "invalid_refresh_token"}}}}, "session_expired",
       "session_expired", false},
      {"success without a member", {{"status", 200}, {"body", {{"access_token", "a"}}}}, "session_expired",
       "session_expired", false},
      {"unreadable success", {{"status", 200}, {"raw", "<html>"}}, "network", "signed_in", false},
      {"too old", {{"status", 426}, {"body", {{"error", "upgrade_required"}}}}, "upgrade_required", "signed_in", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new installation for each case, because an ended session or a noted upgrade would carry
    // over into the next one.
    ClientFixture f;
    f.start();
    f.register_account(kEmail, kPassphrase);
    // The restart leaves the manager without an access token, so sync_now has to refresh and meets
    // the fault.
    f.restart();
    Json fault = c.fault;
    fault["path"] = "/v1/auth/refresh";
    f.fault(fault);
    EXPECT_EQ(f.err("sync_now"), c.answer);
    const Json status = f.ok("sync_state");
    EXPECT_EQ(status["stage"], c.stage);
    EXPECT_EQ(status["upgradeRequired"], c.upgrade);
    // A refresh that fails must also give up the claim on the run, or later runs would be refused
    // as already running.
    EXPECT_EQ(status["syncRunning"], false);
    // The session file exists exactly when the session was kept, so an ended session does not come
    // back at the next start.
    EXPECT_EQ(fs::exists(f.data() / "sync-session.bin"), c.stage == "signed_in");
    if (c.upgrade) {
      // Once an upgrade is demanded, sync_now refuses by itself: the unchanged request count shows
      // that the service is not asked again.
      const auto before = f.requests().size();
      EXPECT_EQ(f.err("sync_now"), "upgrade_required");
      EXPECT_EQ(f.requests().size(), before);
    }
  }
}

TEST(AccessToken, AServiceThatNeverAnswersIsNetworkAfterTheIdleLimit) {
  ClientFixture f;
  // Set before start(), which hands the timing to the manager it loads; restart() hands it over
  // again.
  f.timing.http.idle_timeout = std::chrono::milliseconds(300);
  f.start();
  f.register_account(kEmail, kPassphrase);
  f.restart();
  // The answer would come after 5000 ms, far beyond the 300 ms idle limit, so the client gives up
  // first. That counts as a network error and keeps the session.
  f.fault({{"path", "/v1/auth/refresh"}, {"delay_ms", 5000}, {"body", Json::object()}});
  EXPECT_EQ(f.err("sync_now"), "network");
  EXPECT_EQ(f.stage(), "signed_in");
}

TEST(SignOut, DuringARunTheStoreGoesAtTheRunsEndAndOtherFilesStay) {
  ClientFixture f;
  testing::HeldRun held;
  // start() copies f.run into the manager, so the held run has to be in place before it.
  f.run = held.seam();
  f.start();
  f.register_account(kEmail, kPassphrase);
  const std::string account = f.control_string("/totp", {{"email", kEmail}}, "account_id");
  const auto state = f.data() / "sync-state";
  const auto mine = state / "accounts" / account;
  const auto other = state / "accounts" / "00000000-0000-4000-8000-000000000001";
  fs::create_directories(mine);
  fs::create_directories(other);
  // This file, the vault list and the notes folder's marker stand for what a sign-out must leave
  // alone, as does the other account's store.
  vellumly::testing::write_file(state / "pending-reset.json", R"({"resetId":"a","email":"b","completeAfter":"c"})");
  vellumly::testing::write_file(f.data() / "sync-vault.json", "[]");
  vellumly::testing::write_file(f.home.home() / "Notes" / ".vellumly-root", "marker");
  EXPECT_TRUE(f.ok("sync_now").is_null());
  // sync_now returns while the run is still going; waiting for its start makes sure the sign-out
  // falls inside the run.
  held.wait_started();
  EXPECT_TRUE(f.ok("sync_logout").is_null());
  EXPECT_EQ(f.requests("/v1/auth/logout").size(), 1u);
  // The run may still be using its store, so the sign-out leaves it in place, while the key file
  // goes at once.
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_FALSE(fs::exists(f.data() / "sync-kek.bin"));
  EXPECT_EQ(f.ok("sync_state")["syncRunning"], true);
  held.release();
  while (f.ok("sync_state")["syncRunning"] == true) std::this_thread::yield();
  // The store is already gone when syncRunning turns false, so whoever waits for that flag sees
  // the cleanup done.
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(state / "pending-reset.json"));
  EXPECT_EQ(whole(f.data() / "sync-vault.json"), "[]");
  EXPECT_TRUE(fs::exists(f.home.home() / "Notes" / ".vellumly-root"));
  EXPECT_EQ(f.stage(), "signed_out");
}

TEST(PassphraseChange, RefusesShortOnesAndSurvivesARestart) {
  ClientFixture f;
  f.start();
  f.register_account(kEmail, kPassphrase);
  // The minimum length counts characters, not bytes: nine two-byte letters make 18 bytes and are
  // refused, ten are accepted below. The refusal comes before any request, so this count must not
  // change.
  const auto before = f.requests().size();
  // Nine characters of two bytes each.
  EXPECT_EQ(f.err("sync_change_passphrase", {{"totpCode", "1"}, {"newPassphrase", "ééééééééé"}}), "weak_passphrase");
  EXPECT_EQ(f.requests().size(), before);
  const std::string old_file = whole(f.data() / "sync-kek.bin");
  EXPECT_TRUE(f.ok("sync_change_passphrase", {{"totpCode", f.totp(kEmail)}, {"newPassphrase", "éééééééééé"}}).is_null());
  EXPECT_NE(whole(f.data() / "sync-kek.bin"), old_file);
  f.restart();
  EXPECT_EQ(f.stage(), "signed_in");
  // Unlocking from the stored files would not test the new passphrase. Removing both forces a full
  // sign-in, where the old passphrase must fail and the new one must bring back the keys.
  fs::remove(f.data() / "sync-kek.bin");
  fs::remove(f.data() / "sync-session.bin");
  f.restart();
  EXPECT_EQ(f.err("sync_login", {{"email", kEmail}, {"passphrase", kPassphrase}}), "invalid_credentials");
  f.ok("sync_login", {{"email", kEmail}, {"passphrase", "éééééééééé"}});
  f.ok("sync_totp_verify", {{"code", f.totp(kEmail)}});
  EXPECT_EQ(f.ok("sync_login_persist_kek")["stage"], "signed_in");
}

TEST(PassphraseChange, ASessionChangedDuringTheCallWritesNothing) {
  ClientFixture f;
  f.start();
  f.register_account(kEmail, kPassphrase);
  // Both files are kept as they were before the call, to show at the end that not a byte was
  // rewritten.
  const std::string kek_file = whole(f.data() / "sync-kek.bin");
  const std::string session_file = whole(f.data() / "sync-session.bin");
  // The service accepts, but only once the session has been replaced.
  f.fault({{"path", "/v1/auth/passphrase/change/finish"}, {"hold", "finish"}, {"body", {{"ok", true}}}});
  std::thread changed([&] {
    EXPECT_EQ(f.err("sync_change_passphrase", {{"totpCode", f.totp(kEmail)}, {"newPassphrase", "a new long passphrase"}}),
              "passphrase_changed_session_ended");
  });
  while (f.requests("/v1/auth/passphrase/change/finish").empty()) std::this_thread::yield();
  {
    std::lock_guard lock(f.manager->state_lock);
    // Only the session id changes; the stage is still SignedIn for the same account. The command
    // therefore has to compare the session itself after the answer, not just the stage.
    std::get<SignedIn>(f.manager->state.stage).session_id = "another";
  }
  // The answer is let go only after the swap, so the order is fixed and does not depend on timing.
  f.release("finish");
  changed.join();
  EXPECT_EQ(whole(f.data() / "sync-kek.bin"), kek_file);
  EXPECT_EQ(whole(f.data() / "sync-session.bin"), session_file);
}

TEST(AccountDeletion, AnEmptySuccessBodyIsNetworkAndRemovesNothing) {
  ClientFixture f;
  f.start();
  f.register_account(kEmail, kPassphrase);
  // Each fault here answers one request, so the three deletions meet an empty 200, then a 429,
  // then the service's own handling.
  f.fault({{"path", "/v1/account"}, {"status", 200}, {"raw", ""}});
  // A 200 without a readable body does not confirm the deletion, so the key file and the session
  // stay and the user can try again.
  EXPECT_EQ(f.err("sync_account_delete", {{"totpCode", f.totp(kEmail)}}), "network");
  EXPECT_TRUE(fs::exists(f.data() / "sync-kek.bin"));
  EXPECT_EQ(f.stage(), "signed_in");
  f.fault({{"path", "/v1/account"}, {"status", 429}, {"body", {{"error", "slow_down"}, {"retry_after", 30}}}});
  EXPECT_EQ(f.err("sync_account_delete", {{"totpCode", f.totp(kEmail)}}), "slow_down:30");
  EXPECT_TRUE(f.ok("sync_account_delete", {{"totpCode", f.totp(kEmail)}}).is_null());
  EXPECT_FALSE(fs::exists(f.data() / "sync-kek.bin"));
  EXPECT_EQ(f.stage(), "signed_out");
  const auto del = f.requests("/v1/account");
  // All three attempts reached the service, so neither failure kept the next attempt from being
  // sent.
  ASSERT_EQ(del.size(), 3u);
  EXPECT_EQ(del.back()["method"], "DELETE");
}

TEST(SecurityReset, IsRememberedUntilTheServiceEndsIt) {
  ClientFixture f;
  f.start();
  const Json codes = f.register_account(kEmail, kPassphrase);
  EXPECT_TRUE(f.ok("security_reset_pending").is_null());
  // The same recovery code cancels the reset further down, so requesting a reset does not use it
  // up.
  const Json reset = f.ok("security_reset_request", {{"email", kEmail}, {"recoveryCode", codes[0]}});
  const std::string id = reset["resetId"];
  struct stat st {};
  ASSERT_EQ(::stat((f.data() / "sync-state" / "pending-reset.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The pending reset has to come back from its file, as the new manager starts with nothing in
  // memory.
  f.restart();
  EXPECT_EQ(f.ok("security_reset_pending")["resetId"], id);
  EXPECT_EQ(f.err("security_reset_status", {{"resetId", "not a uuid"}}), "bad_reset_id");
  std::string upper = id;
  // The cast to unsigned char is required: toupper is undefined for negative values other than
  // EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(f.ok("security_reset_status", {{"resetId", "{" + upper + "}"}})["cancellable"], true);
  EXPECT_TRUE(f.ok("security_reset_cancel", {{"resetId", id}, {"recoveryCode", codes[0]}}).is_null());
  EXPECT_TRUE(f.ok("security_reset_pending").is_null());
  // The upper-case id in braces was accepted but sent in its plain lower-case form, the one the
  // service gave out.
  EXPECT_EQ(f.requests("/v1/security-reset/status").back()["query"], "?reset_id=" + id);
}

// ---- Races --------------------------------------------------------------------------------

// A signed-in manager that needs no service: its token is fresh.
void sign_in_offline(SyncManager& m) {
  std::lock_guard lock(m.state_lock);
  m.state.kek = crypto::SecretKey();
  m.state.sealed_bundle = crypto::Bytes{1};
  m.state.email = "a@example.com";
  m.state.stage = SignedIn{"a@example.com", "00010203-0405-0607-0809-0a0b0c0d0e0f", "d", "s", "r", "token",
                           Clock::now() + std::chrono::hours(1)};
}

// Calls a handler directly and turns the outcome into text: "null" for any success, whatever the
// reply holds, or the CommandError's message. Racing threads can thus each fill a string that is
// compared after the join. Any other exception would escape the thread and end the process.
std::string call_text(core::App& app, core::Reply (*handler)(core::Call&), const Json& args = Json::object()) {
  core::Call call("race", json::parse(args.dump()), app);
  try {
    handler(call);
    return "null";
  } catch (const core::CommandError& e) {
    return e.what();
  }
}

TEST(Races, TwoRunsNeverStartTogetherAndADeletionNeverRunsBesideARun) {
  constexpr int kRounds = 200;
  ClientFixture f(false);
  f.start();
  sign_in_offline(*f.manager);
  for (int round = 0; round < kRounds; ++round) {
    // The winner's run stays held until both calls have answered. Otherwise it could end before
    // the second call began, and both would rightly succeed.
    testing::HeldRun held;
    f.manager->run_sync = held.seam();
    std::string a, b;
    std::thread t1([&] { a = call_text(*f.app, sync_now); });
    std::thread t2([&] { b = call_text(*f.app, sync_now); });
    t1.join();
    t2.join();
    // Exactly one of the two may start: "null" and "sync_running" give 1 + 0 = 1, while two starts
    // would give 2.
    ASSERT_EQ((a == "null") + (b == "null"), 1) << a << " / " << b;
    EXPECT_EQ(a == "null" ? b : a, "sync_running");
    // The wait that follows is needed for more than the next round: the run holds a pointer to
    // held, which is destroyed at the end of this one.
    held.release();
    while (f.manager->run_active->load()) std::this_thread::yield();
  }
  // A service that holds every request until the test lets it go: a deletion that got past its
  // checks is still inside its request when the run's answer is known.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the system picks a free one, which getsockname then reports for the
  // base URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  f.manager->state.base_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  for (int round = 0; round < kRounds; ++round) {
    testing::HeldRun held;
    f.manager->run_sync = held.seam();
    std::string run, deletion;
    std::atomic<bool> deletion_done{false};
    std::thread t1([&] { run = call_text(*f.app, sync_now); });
    std::thread t2([&] {
      deletion = call_text(*f.app, sync_account_delete, {{"totpCode", "1"}});
      deletion_done = true;
    });
    t1.join();
    // Runs only after t1 has joined, so a deletion already inside its request stays there until
    // the run's answer is known. Each connection is then closed unanswered, which makes the
    // request fail, and the 10 ms poll lets the loop notice a deletion that never connected.
    while (!deletion_done) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) ::close(::accept(listener, nullptr, nullptr));
    }
    t2.join();
    // A run that started and a deletion that got past its checks must not occur together. With run
    // "null", deletion must be "sync_running"; when the deletion wins, the run is refused and the
    // deletion may fail in its own way.
    ASSERT_FALSE(run == "null" && deletion != "sync_running") << deletion;
    // A deletion that failed or was refused must clear its flag, or later runs would stay blocked.
    EXPECT_FALSE(f.manager->deleting_account.load());
    held.release();
    while (f.manager->run_active->load()) std::this_thread::yield();
  }
  ::close(listener);
}

}  // namespace
}  // namespace vellumly::sync
