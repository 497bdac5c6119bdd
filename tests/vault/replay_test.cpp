// Opening a store: the journal read back, a torn tail cut off, corrupt journals refused byte for
// byte untouched, the identity, temporaries; and a writer killed at random moments.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "support.hpp"
#include "test_files.hpp"
#include "account/base64.hpp"
#include "vault/replay.hpp"

namespace vellumly::vault {
namespace {

namespace fs = std::filesystem;
using crypto::testing::TempDir;

const std::string kAccount = "0a0b0c0d-0e0f-4a1b-8c2d-3e4f5a6b7c8d";
const std::string kDevice = "9f8e7d6c-5b4a-4392-8a1b-0c2d3e4f5a6b";
const std::string kOp = "33333333-3333-4333-8333-333333333333";

using vellumly::vault::testing::put;
using vellumly::vault::testing::slurp;

// Reads the journal without going through replay_journal(), so a test sees what is on disk and not
// what the engine believes. A line that fails its check is reported and left out of the result.
std::vector<Record> records_in(const fs::path& file) {
  std::vector<Record> out;
  const std::string bytes = slurp(file);
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t lf = bytes.find('\n', at);
    EXPECT_NE(lf, std::string::npos) << "unterminated line";
    // Without this break the loop would not end: npos + 1 wraps to 0, and reading would start
    // again at the top of the file.
    if (lf == std::string::npos) break;
    auto r = check_journal_line(std::string_view(bytes).substr(at, lf - at));
    EXPECT_TRUE(r.has_value()) << bytes.substr(at, lf - at);
    if (r) out.push_back(*r);
    at = lf + 1;
  }
  return out;
}

class Replay : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path store() const { return dir.path() / "store"; }
  fs::path journal() const { return journal_path(store()); }
  // Builds a new context for each call, so two calls share nothing but the files on disk. The
  // account inside the journal is chosen separately, through init_line().
  SyncResult<EngineContext> replay(const std::string& account = kAccount, std::vector<Route> routes = {}) {
    return replay_journal(build_engine_context(store(), std::move(routes), {}, *parse_uuid(account), {}),
                          new_ledger_client("", ""));
  }
  std::string init_line(const std::string& account = kAccount) { return journal_line(rec::Init{kDevice, account}); }
};

TEST_F(Replay, NoJournalMakesFoldersAndOneInit) {
  auto c = replay();
  ASSERT_TRUE(c.ok()) << format_sync_error(c.error());
  for (const auto& d : {staging_folder(store()), store() / "Unrouted", store() / "vault-index"})
    EXPECT_TRUE(fs::is_directory(d)) << d;
  const auto records = records_in(journal());
  ASSERT_EQ(records.size(), 1u);
  const auto& init = std::get<rec::Init>(records[0]);
  EXPECT_EQ(init.account_id, kAccount);
  EXPECT_TRUE(is_v4_uuid_text(init.device_id));
  EXPECT_EQ(uuid_text(c->state.device_id), init.device_id);
  EXPECT_EQ(uuid_text(c->state.account_id), kAccount);
  EXPECT_EQ(fs::status(journal()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The next open keeps the identity and writes nothing.
  const std::string before = slurp(journal());
  // Drops the first context's writer, so it no longer has the journal open when the second replay
  // opens it.
  c->journal = JournalWriter();
  auto again = replay();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->state.device_id, c->state.device_id);
  EXPECT_EQ(slurp(journal()), before);
}

TEST_F(Replay, TornTailsAreCutAndTheNextRecordFollowsTheLastGoodLine) {
  const std::string good = init_line() + journal_line(rec::Alert{"one"});
  const std::string next = journal_line(rec::Alert{"two"});
  struct Case {
    std::string name;
    std::string file;
    std::string after_replay;
  };
  // A line is the digest, a space, the JSON and a line feed. With a digest of 64 digits, the cuts
  // at 40 and 10 end inside it, while the cut at 70 leaves the digest, the space and five bytes of
  // JSON.
  const std::vector<Case> cases = {
      {"cut in the middle", good + next.substr(0, 40), good},
      {"cut before the digest ended", good + next.substr(0, 10), good},
      {"only a torn first line", init_line().substr(0, 70), ""},
      // Passes every check but lacks its line feed: kept, and the line feed is written.
      {"complete but unterminated", good + next.substr(0, next.size() - 1), good + next},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(journal(), c.file);
    auto ctx = replay();
    ASSERT_TRUE(ctx.ok()) << format_sync_error(ctx.error());
    const std::string bytes = slurp(journal());
    // An empty expectation stands for a journal with a generated device id, which cannot be
    // compared byte for byte.
    if (c.after_replay.empty()) {
      // A fresh identity was written on the emptied journal.
      ASSERT_EQ(records_in(journal()).size(), 1u);
      EXPECT_NE(std::get<rec::Init>(records_in(journal())[0]).device_id, kDevice);
    } else {
      EXPECT_EQ(bytes, c.after_replay);
    }
    // Appending shows where the writer stands after the cut: with torn bytes left over or the line
    // feed missing, this record would run into the one before it and records_in() would report the
    // line.
    ASSERT_TRUE(append_and_apply(*ctx, rec::Alert{"three"}).ok());
    const auto records = records_in(journal());
    EXPECT_EQ(std::get<rec::Alert>(records.back()).message, "three");
    fs::remove_all(store());
  }
}

TEST_F(Replay, RefusedJournalsStayByteIdentical) {
  const std::string json = R"({"t":"Alert","message":"x"})";
  std::string upper = blake3_hex(json);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string tail = journal_line(rec::Alert{"after"});
  struct Case {
    std::string name;
    std::string file;
    std::string error;
  };
  // What separates these from a torn tail is the line feed: the two bad digests stand on the last
  // line, but that line is terminated and so counts as corrupt. Offset 70 in the changed line is
  // byte 5 of its JSON. The last two cases have intact lines and fail on content: the braced
  // account is a valid UUID but a different one, and "AAAA" decodes to 3 bytes where a head hash
  // has 32.
  const std::vector<Case> cases = {
      {"corrupt middle line", init_line() + "garbage\n" + tail, "journal corrupt: corrupt record in durable journal tail"},
      {"a changed byte", init_line() + journal_line(rec::Alert{"x"}).replace(70, 1, "y") + tail,
       "journal corrupt: corrupt record in durable journal tail"},
      {"upper-case digest", init_line() + upper + " " + json + "\n", "journal corrupt: corrupt record in durable journal tail"},
      {"16-digit digest", init_line() + blake3_hex(json).substr(0, 16) + " " + json + "\n",
       "journal corrupt: corrupt record in durable journal tail"},
      {"an empty line", init_line() + "\n" + tail, "journal corrupt: corrupt record in durable journal tail"},
      {"another account", init_line("{cafebabe-0000-4000-8000-000000000000}"),
       "journal corrupt: journal belongs to a different account"},
      {"a record that fails its checks", init_line() + journal_line(rec::HeadAdvance{1, "AAAA"}),
       "journal corrupt: bad head hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(journal(), c.file);
    auto ctx = replay();
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(format_sync_error(ctx.error()), c.error);
    EXPECT_EQ(slurp(journal()), c.file);
  }
}

TEST_F(Replay, IdentityFollowsTheLastInitAndCaseOfTheAccountDoesNotMatter) {
  const std::string later = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  std::string upper_account = kAccount;
  for (auto& ch : upper_account) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The second Init names the same account in upper case, so an exact text comparison would refuse
  // this journal as belonging to a different account.
  put(journal(), init_line() + journal_line(rec::Init{later, upper_account}));
  auto ctx = replay();
  ASSERT_TRUE(ctx.ok()) << format_sync_error(ctx.error());
  EXPECT_EQ(uuid_text(ctx->state.device_id), later);
  EXPECT_EQ(records_in(journal()).size(), 2u);
}

TEST_F(Replay, StaleTemporariesAndPlacementLeftoversGo) {
  const std::string pending = "pending-blob";
  // No OpDone follows, so the upload is still pending after replay and its staged file
  // pending-blob.ct has to survive.
  put(journal(), init_line() + journal_line(rec::UploadStart{kOp, kOp, "r/a.md", {}, 1, 0, pending, false, true,
                                                            account::base64_encode(crypto::Bytes(32)), 1, 1, "", false}));
  const fs::path tmp = staging_folder(store());
  for (const char* name : {"pending-blob.ct", "finished-blob.ct", "dl-x.ct", "dl-x.plain"}) put(tmp / name, "x");
  fs::create_directories(tmp / "sub");
  const fs::path root = dir.path() / "root";
  const std::vector<std::string> leftovers = {".vellumly-place-1", "deep/.vellumly-place-2"};
  // Two near misses beside the ordinary note: one has the right name but lies under a folder whose
  // name starts with a dot, the other lacks the leading dot itself.
  const std::vector<std::string> kept = {"note.md", ".hidden/.vellumly-place-3", "vellumly-place-4"};
  for (const auto& f : leftovers) put(root / f, "x");
  for (const auto& f : kept) put(root / f, "x");

  auto ctx = replay(kAccount, {Route{root, *parse_uuid(kDevice)}});
  ASSERT_TRUE(ctx.ok()) << format_sync_error(ctx.error());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"pending-blob.ct", "sub"}));
  for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(root / f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(root / f)) << f;
}

// Rounds of the crash test in the normal run; scripts/sync-journal-crash-sweep runs many more.
int kill_rounds() {
  if (const char* env = std::getenv("VELLUMLY_JOURNAL_KILL_ROUNDS")) return std::atoi(env);
  return 12;
}

// The store is kept from round to round, so each child continues the journal that earlier kills
// left behind. A child writes one byte to its output per finished append, and the kill comes after
// a random number of those bytes.
TEST_F(Replay, AWriterKilledAtRandomMomentsLeavesAReplayablePrefix) {
  std::mt19937 rng(std::random_device{}());
  std::size_t acknowledged = 0;  // appends the children reported done
  std::size_t total = 0;         // alerts found by the last replay
  for (int round = 0; round < kill_rounds(); ++round) {
    // The child numbers its alerts from total, which keeps the sequence free of gaps across
    // rounds.
    auto child = crypto::testing::spawn_child({JOURNAL_CHILD, store().string(), kAccount, std::to_string(total)});
    ::close(child.stdin_fd);
    // Zero is a real case: the kill may then come before the child has written its Init.
    const std::size_t wanted = std::uniform_int_distribution<std::size_t>(0, 60)(rng);
    std::size_t seen = 0;
    char buf[64];
    while (seen < wanted) {
      const ssize_t n = ::read(child.stdout_fd, buf, std::min(sizeof buf, wanted - seen));
      if (n <= 0) break;
      seen += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(seen, wanted) << "the writer ended early";
    ::kill(child.pid, SIGKILL);
    // Waiting makes sure the child is gone before the journal is replayed.
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.stdout_fd);
    acknowledged += wanted;

    auto ctx = replay();
    ASSERT_TRUE(ctx.ok()) << "round " << round << ": " << format_sync_error(ctx.error());
    const auto records = records_in(journal());
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(std::holds_alternative<rec::Init>(records[0]));
    for (std::size_t i = 1; i < records.size(); ++i) {
      const auto* alert = std::get_if<rec::Alert>(&records[i]);
      ASSERT_NE(alert, nullptr);
      // The search starts at 6, the first digit after "alert ". For a text such as "alert 12 x" it
      // finds the space at 8 and compares "alert 12". Record 0 is the Init, hence i - 1. A lost,
      // repeated or reordered alert fails here.
      ASSERT_EQ(alert->message.substr(0, alert->message.find(' ', 6)), "alert " + std::to_string(i - 1));
    }
    total = records.size() - 1;
    // More may be found than was acknowledged, since the child goes on writing until the kill
    // lands; fewer would mean that a reported append was lost.
    ASSERT_GE(total, acknowledged);
    // Alerts that survived unacknowledged are on disk now and must last as well: with 40 found
    // here and 25 acknowledged in the next round, at least 65 are due.
    acknowledged = total;
  }
}

}  // namespace
}  // namespace vellumly::vault
