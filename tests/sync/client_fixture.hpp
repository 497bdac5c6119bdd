// One installation of the sync client for a test: a temporary home, a private Secret Service, the
// stand-in account service, and an App whose SyncManager is loaded from the data folder the way
// start-up loads it. `restart()` drops the App and loads the manager again from the same files.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "platform/keyring.hpp"
#include "platform/private_files.hpp"
#include "fake_sync_service.hpp"
#include "support/commands.hpp"
#include "support/secret_service.hpp"
#include "support/temp_home.hpp"
#include "sync/account.hpp"
#include "sync/manager.hpp"

namespace vellumly::sync::testing {

using core::Json;

// A run the test lets finish when it wants.
struct HeldRun {
  std::mutex lock;
  std::condition_variable cv;
  bool released = false;
  int started = 0;
  void release() {
    std::lock_guard g(lock);
    released = true;
    cv.notify_all();
  }
  RunSync seam() {
    return [this](RunInputs&) {
      std::unique_lock g(lock);
      ++started;
      cv.notify_all();
      cv.wait(g, [&] { return released; });
      return OrderedJson{{"kind", "offline"}};
    };
  }
  void wait_started() {
    std::unique_lock g(lock);
    cv.wait(g, [&] { return started > 0; });
  }
};

inline OrderedJson success_outcome() {
  return OrderedJson{{"kind", "success"}, {"uploaded", 0}, {"downloaded", 0}, {"renamed", 0},
                     {"deleted", 0},      {"conflictCopies", 0}, {"skippedTooLarge", 0}};
}

class ClientFixture {
 public:
  explicit ClientFixture(bool with_service = true) {
    platform::set_credential_store(platform::make_secret_service_store());
    if (with_service) service = std::make_unique<account::testing::FakeSyncService>(log_path());
    std::filesystem::create_directories(data());
  }
  ~ClientFixture() {
    app.reset();
    platform::set_credential_store(nullptr);
  }

  bool keyring_ready() const { return shared_keyring().ready(); }
  std::filesystem::path data() const { return home.app_data(); }
  std::filesystem::path log_path() const { return home.root() / "requests.jsonl"; }
  std::string base_url() const { return service ? service->base_url() : shared_base_url; }

  void start(SecretSource source = ensure_keyring_wrap_secret) {
    app.reset();
    core::Settings settings;
    settings.data_dir = data();
    if (test_account) settings.set(SyncSettings{test_account, base_url()});
    app = std::make_unique<core::App>(std::vector<std::string>{"vellumly"}, settings);
    platform::make_private_dir(data() / "sync-state");  // as the set-up step makes it
    manager = load_sync_state(data(), data() / "sync-state", std::move(source), base_url(), timing);
    manager->run_sync = run;
    app->states().manage("SyncManager", manager);
  }
  void restart() { start(); }

  Json ok(std::string_view name, const Json& args = Json::object()) {
    return vellumly::testing::expect_ok(*app, name, args);
  }
  std::string err(std::string_view name, const Json& args = Json::object()) {
    return vellumly::testing::expect_error(*app, name, args);
  }
  std::string stage() { return ok("sync_state")["stage"].get<std::string>(); }
  // Starts a run and waits for its end; the status after it.
  Json sync_and_wait() {
    ok("sync_now");
    Json status;
    while ((status = ok("sync_state"))["syncRunning"] == true) std::this_thread::yield();
    return status;
  }

  std::string control_string(std::string_view path, const Json& body, std::string_view key) {
    auto v = service->control(path, account::RequestBody::parse(body.dump()));
    const json::Value* m = v.find(key);
    return m && m->is_string() ? m->as_string() : std::string();
  }
  std::string totp(const std::string& email) { return control_string("/totp", {{"email", email}}, "code"); }
  void fault(const Json& f) { service->fault(account::RequestBody::parse(f.dump())); }
  // Lets the answers of faults held under `hold` go.
  void release(const std::string& hold) { service->control("/release", account::RequestBody::parse(Json{{"hold", hold}}.dump())); }

  // Requests the service received, as logged, optionally only those to `path`.
  std::vector<Json> requests(std::string_view path = {}) const {
    std::vector<Json> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line);
      if (path.empty() || j["path"] == path) out.push_back(std::move(j));
    }
    return out;
  }

  // Registration through the page's commands, up to signed_in; the recovery codes.
  Json register_account(const std::string& email, const std::string& passphrase) {
    ok("sync_begin_registration", {{"email", email}});
    ok("sync_confirm_email", {{"code", control_string("/mailbox", {{"email", email}}, "code")}});
    ok("sync_set_passphrase", {{"passphrase", passphrase}});
    ok("sync_persist_kek");
    ok("sync_totp_enroll");
    return ok("sync_totp_verify", {{"code", totp(email)}});
  }

  vellumly::testing::TempHome home;
  std::unique_ptr<account::testing::FakeSyncService> service;
  std::unique_ptr<core::App> app;
  std::shared_ptr<SyncManager> manager;
  SyncTiming timing = default_timing();
  // Counts as signed in without a sign-in (as --test-hooks lets it).
  std::optional<std::string> test_account;
  // The service of another installation, for a second device of one account.
  std::string shared_base_url;
  RunSync run = [](RunInputs&) { return success_outcome(); };

 private:
  // The keyring library keeps its first connection for the life of the process, so every
  // installation of one test process shares one private Secret Service.
  static vellumly::testing::PrivateSecretService& shared_keyring() {
    static vellumly::testing::TempHome home;
    static vellumly::testing::PrivateSecretService service(home.root() / "keyring");
    return service;
  }
  [[maybe_unused]] bool started_ = shared_keyring().ready();
};

}  // namespace vellumly::sync::testing
