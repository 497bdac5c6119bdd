// `sync_state` while a sign-in stretches its key, against `sync_state` on an idle client, in the
// same run: the status must stay answerable while the account lane waits on Argon2id and the
// service. Both go through the real command table and dispatcher, as the page calls them.
//
//   account_bench [samples]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "core/app.hpp"
#include "fake_sync_service.hpp"
#include "platform/keyring.hpp"
#include "sync/manager.hpp"

namespace {

using namespace vellumly;
using Clock = std::chrono::steady_clock;
// Registers an account with an in-process fake service, then measures the same status call twice:
// with nothing else running, and while a second thread signs in over and over. The setup commands
// run in a fixed order, and the first to fail ends the process. All calls share one App, whose
// SyncManager is given the fake service's address. The inner block destroys the app and the
// service before their folder is deleted.
constexpr const char* kEmail = "bench@example.com";
constexpr const char* kPassphrase = "correct horse battery staple";

// Makes the callback-style dispatcher blocking: the callback fulfils the promise and the caller
// waits on its future. The callback refers to a local promise, so returning before the answer
// would leave it dangling. It relies on exactly one answer, since a second set_value would throw
// and a missing one would wait forever.
core::Outcome call(core::App& app, const std::string& name, const core::Json& args = core::Json::object()) {
  std::promise<core::Outcome> answer;
  auto future = answer.get_future();
  // The arguments are written out and parsed again on each call, so that small cost is part of
  // every latency measured.
  app::commands().dispatch(app, name, json::parse(args.dump()), nullptr,
                           [&](core::Outcome o) { answer.set_value(std::move(o)); });
  return future.get();
}

void must(const core::Outcome& o, const char* what) {
  if (o.kind == core::Outcome::Kind::Error) {
    std::fprintf(stderr, "%s failed: %s\n", what, o.value.dump().c_str());
    std::exit(1);
  }
}

// Fetches from the fake service the codes a user would otherwise read from a mailbox or an
// authenticator. A missing or non-string field gives an empty string, which is then sent as the
// code.
std::string control(account::testing::FakeSyncService& s, const char* path, const char* key) {
  auto v = s.control(path, {{"email", kEmail}});
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

// p50 and p99 of `samples` status calls, in microseconds.
std::pair<double, double> status_latency(core::App& app, int samples) {
  std::vector<double> us;
  for (int i = 0; i < samples; ++i) {
    const auto t = Clock::now();
    must(call(app, "sync_state"), "sync_state");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    // The pause falls after the clock is read, so it is not counted. It spreads 500 samples over
    // at least one second, leaving time for sign-ins to overlap them.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::sort(us.begin(), us.end());
  // Indexes into the sorted times: with 500 samples, p50 is element 250 and p99 is element 495. At
  // least one sample is needed.
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 500;
  const auto dir = std::filesystem::temp_directory_path() / ("vellumly-account-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "data" / "sync-state");
  // Installed before load_sync_state, which is handed the keyring function, so the run works with
  // a store in memory.
  platform::set_credential_store(platform::make_memory_credential_store());
  {
    account::testing::FakeSyncService service(dir / "requests.jsonl");
    core::Settings settings;
    settings.data_dir = dir / "data";
    core::App app({"vellumly"}, settings);
    auto manager = sync::load_sync_state(dir / "data", dir / "data" / "sync-state", sync::ensure_keyring_wrap_secret,
                                         service.base_url());
    app.states().manage("SyncManager", manager);

    must(call(app, "sync_begin_registration", {{"email", kEmail}}), "registration");
    must(call(app, "sync_confirm_email", {{"code", control(service, "/mailbox", "code")}}), "confirm");
    must(call(app, "sync_set_passphrase", {{"passphrase", kPassphrase}}), "passphrase");
    must(call(app, "sync_persist_kek"), "persist");
    must(call(app, "sync_totp_enroll"), "enroll");
    must(call(app, "sync_totp_verify", {{"code", control(service, "/totp", "code")}}), "verify");

    const auto [idle_p50, idle_p99] = status_latency(app, samples);
    // Sign-ins one after another on the account lane, each stretching the passphrase.
    std::atomic<bool> stop{false};
    std::atomic<int> logins{0};
    std::thread busy([&] {
      // The flag is read only between sign-ins, so join waits for the one in flight. The lambda
      // uses locals by reference, and the thread must therefore be joined before this block ends.
      while (!stop) {
        call(app, "sync_login", {{"email", kEmail}, {"passphrase", kPassphrase}});
        // Counts finished calls whatever their outcome.
        ++logins;
      }
    });
    const auto [busy_p50, busy_p99] = status_latency(app, samples);
    stop = true;
    busy.join();
    std::printf("sync_state idle:            p50 %8.1f us  p99 %8.1f us\n", idle_p50, idle_p99);
    std::printf("sync_state during sign-ins: p50 %8.1f us  p99 %8.1f us  (%d sign-ins)\n", busy_p50, busy_p99,
                logins.load());
    std::printf("p99 ratio %.2f (goal <= 2)\n", busy_p99 / idle_p99);
  }
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing after the results are printed.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
