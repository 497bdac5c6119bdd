// The connections a sync run holds to the service: a run reuses a few keep-alive connections
// instead of opening one per request, outlives the service closing one of them, and never sends a
// request twice unless it is safe to.
#include <gtest/gtest.h>

#include "sync_devices.hpp"
#include "vault/engine.hpp"

namespace vellumly::vault {
namespace {

using account::testing::FakeSyncService;
using crypto::testing::TempDir;
using namespace vellumly::vault::testing;

constexpr int kNotes = 30;
constexpr int kFiles = kNotes + 1;  // and the vault index the engine keeps in step

class KeepAlive : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<FakeSyncService> service = std::make_unique<FakeSyncService>(dir.path() / "log.jsonl");
  Account account;
  Uuid root = new_uuid_v4();
  fs::path a_notes = dir.path() / "A" / "Notes";
  fs::path b_notes = dir.path() / "B" / "Notes";
  Device a{dir.path() / "A", account, service->base_url()};
  Device b{dir.path() / "B", account, service->base_url()};

  void SetUp() override {
    for (int i = 0; i < kNotes; ++i) put(a_notes / ("note " + std::to_string(i) + ".md"), "note " + std::to_string(i) + "\n");
    a.add_root(root, "Notes", a_notes);
    b.add_root(root, "Notes", b_notes);
  }
  std::uint64_t connections() const {
    common::http::Request r;
    r.url = service->control_url("/connections");
    return json::parse(common::http::perform(r).response.body).find("connections")->as_uint();
  }
  // Requests the service port saw, by method and path prefix.
  int requests(std::string_view method, std::string_view path) const {
    std::ifstream in(dir.path() / "log.jsonl");
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      const json::Value v = json::parse(line);
      if (v.find("method")->as_string() == method && v.find("path")->as_string().starts_with(path)) ++n;
    }
    return n;
  }
  void sync(Device& d) {
    const SyncOutcome o = d.sync();
    ASSERT_EQ(o.kind, SyncOutcome::Kind::Success) << outcome_json(o);
  }
};

TEST_F(KeepAlive, ARunsRequestsShareAFewConnections) {
  // Each run: a feed request, and per file a chunk and a commit (A) or a download (B).
  for (Device* d : {&a, &b}) {
    SCOPED_TRACE(d == &a ? "first sync" : "first download");
    const std::uint64_t before = connections();
    sync(*d);
    const std::uint64_t opened = connections() - before;
    EXPECT_GE(opened, 1u);
    EXPECT_LE(opened, kLedgerConnections);
  }
  EXPECT_EQ(requests("POST", "/v1/blobs"), kFiles);
  EXPECT_EQ(requests("GET", "/v1/blobs/"), kFiles);
  EXPECT_EQ(tree(b_notes), tree(a_notes));
}

TEST_F(KeepAlive, AConnectionTheServiceClosesMidRunIsReplaced) {
  // The answer to every feed request closes its connection: A's chunks and commits, and B's
  // downloads, come after it on the same client.
  service->control("/close-after", {{"path", "/v1/changes"}, {"times", 100}});
  for (Device* d : {&a, &b}) {
    SCOPED_TRACE(d == &a ? "first sync" : "first download");
    const std::uint64_t before = connections();
    sync(*d);
    EXPECT_GE(connections() - before, 2u);  // the closed one and at least one after it
  }
  EXPECT_EQ(tree(b_notes), tree(a_notes));
  sync(a);  // a no-change run after both
  EXPECT_EQ(requests("POST", "/v1/manifest/commit"), kFiles);
}

// A connection that breaks under a request, once the service has read it: a GET is asked again on
// a new connection; a POST is not sent twice and fails (the next run carries it on).
TEST_F(KeepAlive, OnlyAGetIsSentAgainWhenItsConnectionBreaks) {
  const LedgerClient c = new_ledger_client(service->base_url(), "device-token");
  ASSERT_TRUE(fetch_changes(c, 0).ok());  // leaves a connection open to be reused

  service->fault({{"path", "/v1/changes"}, {"drop", true}});
  const auto feed = fetch_changes(c, 0);
  EXPECT_TRUE(feed.ok());
  EXPECT_EQ(requests("GET", "/v1/changes"), 3);

  const std::string ref = uuid_text(new_uuid_v4());
  service->fault({{"path", "/v1/blobs"}, {"drop", true}});
  const auto sent = upload_chunk(c, ref, 0, 1, "chunk");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind, SyncErrorKind::Transport);
  EXPECT_EQ(requests("POST", "/v1/blobs"), 1);
  // The client goes on with a new connection.
  EXPECT_TRUE(upload_chunk(c, ref, 0, 1, "chunk").ok());
}

}  // namespace
}  // namespace vellumly::vault
