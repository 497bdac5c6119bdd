// The ledger client against the stand-in service: the chain it keeps with its own manifest
// code, every status form, chunks and downloads, asserted on the service's request log.
#include <gtest/gtest.h>

#include <fstream>

#include "fake_sync_service.hpp"
#include "support.hpp"
#include "account/base64.hpp"
#include "vault/context.hpp"
#include "vault/ledger_client.hpp"

namespace vellumly::vault {
namespace {

namespace fs = std::filesystem;
using account::RequestBody;
using account::testing::FakeSyncService;
using crypto::testing::TempDir;

// Runs the ledger client against a local service and compares three views of each exchange: what
// the client returned, what the service logged and what its ledger holds. The fixture's start
// launches the service and has to come before client or ledger_state, which both ask it for URLs.
// entry builds a signed entry on a given head, so a test chains commits by passing on the hash of
// the last accepted one. Faults are set through the service's control calls just before the
// request they are meant for. The final tests need no service and cover field decoding and the
// route list.
std::vector<json::Value> log_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<json::Value> out;
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// A missing header and one that is not a string both come back as "", so callers cannot tell them
// from an empty header. The log line must have a "headers" member, since the result of that lookup
// is dereferenced unchecked.
std::string header_of(const json::Value& line, std::string_view name) {
  const json::Value* h = line.find("headers")->find(name);
  return h && h->is_string() ? h->as_string() : "";
}

// Holds what the service tests share. The service is not launched in the constructor because the
// tests pass it different arguments.
class Ledger : public ::testing::Test {
 protected:
  // Declared before the service, so it is destroyed after it: the service's log lies in this
  // directory.
  TempDir dir;
  fs::path log() const { return dir.path() / "log.jsonl"; }
  std::unique_ptr<FakeSyncService> service;
  // One key signs the entries of a test, so its verifying key also checks entries that come back
  // in a feed.
  crypto::SigningKey key = crypto::SigningKey::from_seed(crypto::testing::key_of(5));

  void start(const std::vector<std::string>& args = {}) {
    service = std::make_unique<FakeSyncService>(log(), args);
  }
  // new_ledger_client leaves client_version unset, so it is filled in here for the version header
  // to be sent. The token picks the ledger: two tokens see separate histories.
  LedgerClient client(const std::string& token = "device-token") {
    auto c = new_ledger_client(service->base_url(), token);
    c.client_version = std::string(kClientVersion);
    return c;
  }
  // The size is only a number in the manifest; no blob of that length is uploaded. Fresh random
  // ids keep the entries of one test from colliding.
  WireEntry entry(std::uint64_t size, const Hash32& head) {
    WireEntry e;
    e.file_id = new_uuid_v4();
    e.path_ct = {1, 2, 3};
    e.size = size;
    e.client_mtime = 1'700'000'000;
    e.version = 1;
    e.device_id = new_uuid_v4();
    e.blob_ref = uuid_text(new_uuid_v4());
    e.wrapped_ck = crypto::Bytes(73, 4);
    e.op_id = new_uuid_v4();
    // Signing comes last because the signature covers the fields set above. It also writes the
    // head into both chain fields, so a later change to any of these would invalidate the entry.
    sign_entry(e, head, key);
    return e;
  }
  // Asks the service directly instead of through the ledger client, so the stored head can be
  // checked even when the client reported a failure.
  json::Value ledger_state(const std::string& token) {
    common::http::Request r;
    r.url = service->control_url("/ledger?token=" + token);
    auto res = common::http::perform(r);
    return json::parse(res.response.body);
  }
};

TEST_F(Ledger, CommitsChainAndTheServiceHashesAsWeDo) {
  start();
  const LedgerClient c = client();
  // An all-zero hash stands for the head of an empty ledger, so only a first commit can build on
  // it.
  const WireEntry first = entry(10, Hash32{});
  auto a = commit_entry(c, first);
  ASSERT_TRUE(a.ok()) << format_sync_error(a.error());
  // A reference into the result above, used again further down, so that result must stay alive and
  // unchanged.
  const auto& outcome = std::get<CommitOutcome>(*a);
  EXPECT_EQ(outcome.seq, 1u);
  EXPECT_FALSE(outcome.forked);
  // The service's own JavaScript manifest and BLAKE3 agree with ours.
  EXPECT_EQ(outcome.head_hash, account::base64_encode(entry_hash(first)));

  // A commit that does not follow the head is told the head.
  auto stale = commit_entry(c, entry(10, Hash32{}));
  // A stale head is a successful result with another alternative, not an error. Callers have to
  // look at which alternative they got before treating the entry as committed.
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(std::get<StaleHead>(*stale).head.seq, 1u);
  EXPECT_EQ(std::get<StaleHead>(*stale).head.head_hash, outcome.head_hash);

  auto second = commit_entry(c, entry(20, entry_hash(first)));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(std::get<CommitOutcome>(*second).seq, 2u);

  // The sequence number is exclusive: asking from 1 returns only entry 2, and asking from 0
  // returns the ledger from its start.
  auto feed = fetch_changes(c, 1);
  ASSERT_TRUE(feed.ok()) << format_sync_error(feed.error());
  ASSERT_EQ(feed->size(), 1u);
  EXPECT_EQ((*feed)[0].seq, 2u);
  auto all = fetch_changes(c, 0);
  ASSERT_TRUE(all.ok());
  auto decoded = decode_wire_entry((*all)[0].entry);
  ASSERT_TRUE(decoded.ok());
  // Equal manifests show that no signed field was changed on the way through JSON and back. The
  // hash adds the signature to that comparison.
  EXPECT_EQ(canonical_manifest(*decoded), canonical_manifest(first));
  EXPECT_EQ(entry_hash(*decoded), entry_hash(first));
  EXPECT_TRUE(verify_entry(*decoded, key.verifying_key));

  // Another token is another ledger; the request carried our headers.
  auto other = fetch_changes(client("someone-else"), 0);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->empty());
  // The log is in request order: three commits, the feed from 1, the feed from 0, then the other
  // token's feed. That is why index 0 is the first commit and index 3 is the feed from 1.
  const auto lines = log_lines(log());
  EXPECT_EQ(header_of(lines[0], "authorization"), "Bearer device-token");
  EXPECT_EQ(header_of(lines[0], "x-vellumly-client-version"), "1.0.9");
  EXPECT_EQ(header_of(lines[0], "content-type"), "application/json");
  EXPECT_EQ(lines[3].find("query")->as_string(), "?since=1");
  // Three commits were sent but the stale one was not stored, so the head stands at 2.
  EXPECT_EQ(ledger_state("device-token").find("head")->find("seq")->as_uint(), 2u);
}

TEST_F(Ledger, StatusTable) {
  // With these limits the last size rows meet real refusals: 101 is over the file cap of 100, 100
  // fits, and 60 more would make 160 against a quota of 150.
  start({"--max-file", "100", "--quota", "150"});
  const LedgerClient c = client();
  const std::string commit_url = c.base_url + "/v1/manifest/commit";
  struct Case {
    std::string name;
    RequestBody fault;  // empty: no fault, the entry below meets the service as it is
    std::uint64_t size;
    // Empty means the wording is not compared. When there is no extra check either, the row
    // expects the commit to succeed.
    std::string text;
    std::function<void(const SyncError&)> more;
  };
  auto retry = [](std::optional<std::uint64_t> want) {
    // Captures the expected value by copy, because the parameter is gone by the time the check
    // runs.
    return [want](const SyncError& e) { EXPECT_EQ(e.retry_after, want); };
  };
  // Row order matters at the end, since the quota row relies on the 100 bytes committed just
  // before it. A retry-after value counts only as a whole number of seconds: spaces and a plus
  // sign are tolerated, while a date, a negative number and a fraction give no delay. For the 413
  // body one byte over 10 MiB, the message keeps its prefix but quotes nothing.
  const std::vector<Case> cases = {
      {"429 spaced", {{"status", 429}, {"headers", {{"retry-after", " 120 "}}}}, 1, "rate limited by server",
       retry(120)},
      {"429 plus", {{"status", 429}, {"headers", {{"retry-after", "+7"}}}}, 1, "rate limited by server", retry(7)},
      {"429 date", {{"status", 429}, {"headers", {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}}}, 1,
       "rate limited by server", retry(std::nullopt)},
      {"429 negative", {{"status", 429}, {"headers", {{"retry-after", "-1"}}}}, 1, "rate limited by server",
       retry(std::nullopt)},
      {"429 fraction", {{"status", 429}, {"headers", {{"retry-after", "1.5"}}}}, 1, "rate limited by server",
       retry(std::nullopt)},
      {"426 with version", {{"status", 426}, {"body", {{"min_version", "2.0.0"}}}}, 1,
       "client below the server's minimum supported version",
       [](const SyncError& e) { EXPECT_EQ(e.min_version, std::optional<std::string>("2.0.0")); }},
      {"426 empty", {{"status", 426}}, 1, "client below the server's minimum supported version",
       [](const SyncError& e) { EXPECT_FALSE(e.min_version.has_value()); }},
      {"500", {{"status", 500}, {"body", {{"error", "x"}}}}, 1, "transport failure: " + commit_url + ": status code 500",
       [](const SyncError& e) { EXPECT_EQ(e.http_status, 500); }},
      {"409 without head", {{"status", 409}, {"body", {{"error", "stale_head"}}}}, 1,
       "transport failure: bad stale_head body: invalid type: null, expected struct HeadInfo", nullptr},
      {"409 other", {{"status", 409}, {"body", {{"error", "locked"}, {"n", 1}}}}, 1,
       R"(transport failure: commit rejected: {"error":"locked","n":1})", nullptr},
      {"409 not JSON", {{"status", 409}, {"raw", "<html>"}}, 1, "", [](const SyncError& e) {
         EXPECT_EQ(e.kind, SyncErrorKind::Io);
       }},
      {"413 text", {{"status", 413}, {"raw", "too big"}}, 1, "transport failure: 413 with non-JSON body: too big",
       nullptr},
      {"413 over 10 MiB", {{"status", 413}, {"raw_bytes", 10 * 1024 * 1024 + 1}}, 1,
       "transport failure: 413 with non-JSON body: ", nullptr},
      {"413 unrecognized", {{"status", 413}, {"body", {{"error", "nope"}}}}, 1,
       R"(transport failure: 413 with unrecognized error body: {"error":"nope"})", nullptr},
      {"413 file too large", {}, 101, "file exceeds the per-file size cap", nullptr},
      {"413 quota", {}, 100, "", nullptr},  // fits: commits, using 100 of 150
      {"413 quota exceeded", {}, 60, "server quota exceeded", nullptr},
      {"2xx with a bad body", {{"status", 200}, {"body", {{"seq", 1}}}}, 1, "", [](const SyncError& e) {
         EXPECT_EQ(e.kind, SyncErrorKind::Io);
       }},
  };
  Hash32 head{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null fault means the row meets the service's own behaviour. This works because a fault is
    // used up by one request, so none is left over from the row before.
    if (!c.fault.is_null()) {
      RequestBody f = c.fault;
      f["path"] = "/v1/manifest/commit";
      service->fault(f);
    }
    const WireEntry e = entry(c.size, head);
    auto r = commit_entry(client(), e);
    if (c.text.empty() && !c.more) {
      ASSERT_TRUE(r.ok());
      // Only an accepted commit moves the head. Without this step the quota row would build on an
      // old head and be reported as stale instead of over quota.
      head = entry_hash(e);
      continue;
    }
    ASSERT_FALSE(r.ok());
    if (!c.text.empty()) EXPECT_EQ(format_sync_error(r.error()), c.text);
    if (c.more) c.more(r.error());
  }

  // 401: a refused token, whatever the call; the status travels with the error.
  auto refused = fetch_changes(client("bad-token"), 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().http_status, 401);
  EXPECT_NE(format_sync_error(refused.error()).find("401"), std::string::npos);
}

TEST_F(Ledger, ChunksAndDownloads) {
  start();
  // A base URL with trailing slashes still gives "/v1/..." exactly.
  LedgerClient c = new_ledger_client(service->base_url() + "//", "device-token");
  EXPECT_EQ(c.base_url, service->base_url());
  // Trimming slashes from an empty URL has to stop at once and leave it empty.
  EXPECT_EQ(new_ledger_client("", "t").base_url, "");
  EXPECT_EQ(c.authorization, "Bearer device-token");
  EXPECT_FALSE(c.client_version.has_value());

  // These sizes sit on the chunk boundaries. An empty blob still takes one empty chunk, a full
  // chunk takes one, and a single byte more takes two.
  const std::vector<std::size_t> sizes = {0, kChunkBytes, kChunkBytes + 1};
  for (std::size_t size : sizes) {
    std::string blob(size, '\0');
    // Since 31 is odd, the pattern runs through 256 different bytes before it repeats: 7, 38, 69
    // and so on. Bytes shifted by a few places would therefore not compare equal.
    for (std::size_t i = 0; i < size; ++i) blob[i] = static_cast<char>(i * 31 + 7);
    const std::string ref = uuid_text(new_uuid_v4());
    const std::uint64_t count = chunk_count(size);
    for (std::uint64_t i = 0; i < count; ++i) {
      // substr shortens the last piece by itself. For 1048577 bytes, chunk 1 starts at 1048576 and
      // holds one byte. For an empty blob it starts at 0, which is still a valid position.
      ASSERT_TRUE(upload_chunk(c, ref, i, count, std::string_view(blob).substr(i * kChunkBytes, kChunkBytes)).ok());
    }
    std::string got;
    // The blob arrives in pieces of limited size, and returning true asks for the next one. The
    // result is the total number of bytes.
    auto n = download_blob(c, ref, [&](std::string_view piece) {
      EXPECT_LE(piece.size(), kDownloadPiece);
      got += piece;
      return true;
    });
    ASSERT_TRUE(n.ok()) << format_sync_error(n.error());
    EXPECT_EQ(*n, size);
    EXPECT_EQ(got, blob);
  }
  std::vector<std::tuple<std::string, std::string, std::int64_t>> chunks;
  for (const auto& line : log_lines(log())) {
    EXPECT_TRUE(line.find("path")->as_string().starts_with("/v1/blobs")) << line.find("path")->as_string();
    // Downloads are logged under the same path, so only POST lines are collected as chunks.
    if (line.find("method")->as_string() != "POST") continue;
    chunks.emplace_back(header_of(line, "x-chunk-index"), header_of(line, "x-chunk-count"),
                        static_cast<std::int64_t>(line.find("body_bytes")->as_uint()));
  }
  const std::vector<std::tuple<std::string, std::string, std::int64_t>> want = {
      {"0", "1", 0}, {"0", "1", 1 << 20}, {"0", "2", 1 << 20}, {"1", "2", 1}};
  EXPECT_EQ(chunks, want);

  // Only UUID references reach a URL; nothing is sent for the others.
  const auto before = log_lines(log()).size();
  for (const char* ref : {"../x", "a/b", "x?y", ""}) {
    auto up = upload_chunk(c, ref, 0, 1, "");
    ASSERT_FALSE(up.ok());
    EXPECT_EQ(format_sync_error(up.error()), "transport failure: malformed blob_ref");
    EXPECT_FALSE(download_blob(c, ref, [](std::string_view) { return true; }).ok());
  }
  // An unchanged log proves the references were refused before a request was made, and not by the
  // service.
  EXPECT_EQ(log_lines(log()).size(), before);
}

TEST_F(Ledger, ServiceFaults) {
  start();
  LedgerClient c = client();
  // Well below the 2000 ms delay set later, so the stalled feed ends by timeout and not with a
  // late answer.
  c.idle_timeout = std::chrono::milliseconds(300);
  const std::string ref = uuid_text(new_uuid_v4());
  ASSERT_TRUE(upload_chunk(c, ref, 0, 1, "abc").ok());
  auto download = [&] {
    std::string got;
    auto r = download_blob(c, ref, [&](std::string_view p) {
      got += p;
      return true;
    });
    return std::make_pair(r.ok(), got);
  };
  service->control("/ledger-fault", {{"name", "flip_blob_byte"}});
  // The character "`" is 0x60 and "a" is 0x61, so one bit of the first byte was flipped. The
  // download still succeeds: it does not check content, which leaves that to the caller.
  EXPECT_EQ(download(), std::make_pair(true, std::string("`bc")));
  service->control("/ledger-fault", {{"name", "extra_blob_byte"}});
  // The explicit length 4 is needed, because a plain literal would end at the zero byte and hide
  // the extra one. A longer blob is not reported as an error either.
  EXPECT_EQ(download(), std::make_pair(true, std::string("abc\0", 4)));
  // A writer that refuses is an io failure.
  auto refused = download_blob(c, ref, [](std::string_view) { return false; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, SyncErrorKind::Io);

  service->fault({{"path", "/v1/changes"}, {"delay_ms", 2000}});
  auto stalled = fetch_changes(c, 0);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().kind, SyncErrorKind::Transport);
  // No answer arrived before the timeout, so there is no status to report. This sets a stall apart
  // from a refusal such as the 401 above.
  EXPECT_FALSE(stalled.error().http_status.has_value());

  service->control("/ledger-fault", {{"name", "drop_after_chunk"}, {"arg", 1}});
  EXPECT_TRUE(upload_chunk(c, ref, 0, 2, "a").ok());
  EXPECT_FALSE(upload_chunk(c, ref, 1, 2, "b").ok());

  // The commit is applied but its answer lost: the ledger has it, the client saw a failure.
  service->control("/ledger-fault", {{"name", "commit_lost"}});
  const WireEntry e = entry(1, Hash32{});
  auto lost = commit_entry(c, e);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().kind, SyncErrorKind::Transport);
  // The failure seen by the client says nothing about the ledger: the head is already this entry.
  // The next commit therefore builds on its hash, and one built on the old head would be stale.
  EXPECT_EQ(ledger_state("device-token").find("head")->find("head_hash")->as_string(),
            account::base64_encode(entry_hash(e)));

  service->control("/ledger-fault", {{"name", "forked"}});
  auto forked = commit_entry(c, entry(1, entry_hash(e)));
  ASSERT_TRUE(forked.ok());
  // A fork is reported as a flag on a successful commit, so a caller that looks only at ok() would
  // miss it.
  EXPECT_TRUE(std::get<CommitOutcome>(*forked).forked);

  // Rewritten feeds reach the caller as they are; a short signature fails verification.
  service->control("/ledger-fault", {{"name", "feed_short_sig"}});
  auto feed = fetch_changes(c, 0);
  ASSERT_TRUE(feed.ok());
  auto short_sig = decode_wire_entry((*feed)[0].entry);
  ASSERT_TRUE(short_sig.ok());
  // Decoding accepts a signature of 63 bytes and leaves the refusal to verify_entry. A decoded
  // entry is therefore not yet a verified one.
  EXPECT_EQ(short_sig->entry_sig.size(), 63u);
  EXPECT_FALSE(verify_entry(*short_sig, key.verifying_key));
  service->control("/ledger-fault", {{"name", "feed_gap"}});
  feed = fetch_changes(c, 0);
  ASSERT_TRUE(feed.ok());
  // The feed starts at 2 although it was asked for from 0, and the call still succeeds. Finding
  // gaps in the sequence is up to the caller.
  EXPECT_EQ((*feed)[0].seq, 2u);
}

TEST(LedgerFields, Decoders) {
  // Three characters without padding do not fill a base64 group of four. The 31-byte value below
  // is well-formed base64 and fails only on its length.
  EXPECT_EQ(format_sync_error(decode_base64_field("abc").error()), "transport failure: malformed base64");
  EXPECT_EQ(format_sync_error(decode_hash_field(account::base64_encode(crypto::Bytes(31))).error()),
            "transport failure: expected 32-byte value");
  EXPECT_TRUE(decode_hash_field(account::base64_encode(crypto::Bytes(32))).ok());
  EXPECT_TRUE(decode_uuid_field("{0a0b0c0d-0e0f-4a1b-8c2d-3e4f5a6b7c8d}").ok());
  // Only the start of the text is compared, so the detail after the prefix is free to change.
  EXPECT_TRUE(format_sync_error(decode_uuid_field("nope").error()).starts_with("transport failure: malformed uuid: "));
}

TEST(EngineContextTest, VaultIndexRouteComesLast) {
  const fs::path store = "/store";
  const Uuid a = *parse_uuid("0a0b0c0d-0e0f-4a1b-8c2d-3e4f5a6b7c8d");
  // Even with no routes and no hydrated roots given, the context gets the vault index under the
  // nil id, and that id counts as hydrated.
  auto none = build_engine_context(store, {}, {}, a, {});
  ASSERT_EQ(none.routes.size(), 1u);
  EXPECT_EQ(none.routes[0].folder, store / "vault-index");
  EXPECT_EQ(none.routes[0].root_id, kNilUuid);
  EXPECT_EQ(none.hydrated, std::set<Uuid>{kNilUuid});
  EXPECT_EQ(none.unrouted, store / "Unrouted");
  // 536870912 is 512 * 1024 * 1024, a default cap of 512 MiB per file.
  EXPECT_EQ(none.per_file_cap, 536870912u);

  auto some = build_engine_context(store, {Route{store / "x", a}}, {a}, a, {});
  // The given route keeps its place at the front and the vault index is appended after it. The
  // hydrated set likewise grows to two, the given id and the nil id.
  ASSERT_EQ(some.routes.size(), 2u);
  EXPECT_EQ(some.routes[0].root_id, a);
  EXPECT_EQ(some.routes[1].root_id, kNilUuid);
  EXPECT_EQ(some.hydrated.size(), 2u);
}

}  // namespace
}  // namespace vellumly::vault
