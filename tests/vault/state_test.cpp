// What each journal record does to the engine state, and the run's small operations on it.
#include <gtest/gtest.h>

#include <fstream>

#include "support.hpp"
#include "account/base64.hpp"
#include "vault/replay.hpp"
#include "vault/state.hpp"
#include "common/file_ops.hpp"

namespace vellumly::vault {
namespace {

using crypto::testing::TempDir;

const std::string kF1 = "11111111-1111-4111-8111-111111111111";
const std::string kF2 = "22222222-2222-4222-8222-222222222222";
const std::string kOp = "33333333-3333-4333-8333-333333333333";

// Encodes n equal bytes. The tests pick n to fit or miss what a field expects: 32 for hashes, 16
// for the salt, 73 for wrapped_ck.
std::string b64(std::size_t n, std::uint8_t fill = 7) { return account::base64_encode(crypto::Bytes(n, fill)); }

// The uploads share the file id kF1, so several of them are changes to one file, not different
// files. The blob name contains the op id, and an old path turns the upload into a rename.
rec::UploadStart upload(const std::string& op, const std::string& path, std::optional<std::string> old_path = {}) {
  return rec::UploadStart{op, kF1, path, std::move(old_path), 2, 1, "blob-" + op, false, true, b64(32), 10, 5,
                          b64(73), false};
}

TEST(JournalState, ChecksRefuseBadFieldsWithTheirTexts) {
  struct Case {
    Record record;
    std::string error;
  };
  // Lengths must match exactly: a head hash of 31 or 33 bytes is refused just like text that is
  // not base64. In the first row both ids are bad and the error names device_id, so that one is
  // checked first.
  const std::vector<Case> cases = {
      {rec::Init{"nope", "also nope"}, "bad device_id"},
      {rec::Init{kF1, "not-a-uuid"}, "bad account_id"},
      {rec::KdfPin{1, 2, 3, b64(15)}, "bad kdf salt"},
      {rec::HeadAdvance{1, b64(31)}, "bad head hash"},
      {rec::HeadAdvance{1, b64(33)}, "bad head hash"},
      {rec::HeadAdvance{1, "not base64!"}, "bad head hash"},
      {rec::KnownHash{b64(16)}, "bad known hash"},
      {rec::IndexUpsert{"x", "p", 1, b64(32), b64(73), "b", 1}, "bad file_id"},
      {rec::IndexUpsert{kF1, "p", 1, b64(31), b64(73), "b", 1}, "bad sha"},
      {rec::IndexUpsert{kF1, "p", 1, b64(32), "A", "b", 1}, "bad wrapped_ck"},
      {rec::IndexDelete{"x", "p", 1}, "bad file_id"},
      {rec::UploadStart{"x", kF1, "p", {}, 1, 0, "b", false, true, b64(32), 1, 1, b64(73), false}, "bad op_id"},
      {rec::UploadStart{kOp, "x", "p", {}, 1, 0, "b", false, true, b64(32), 1, 1, b64(73), false}, "bad file_id"},
      {rec::UploadStart{kOp, kF1, "p", {}, 1, 0, "b", false, true, b64(3), 1, 1, b64(73), false}, "bad sha"},
      {rec::UploadStart{kOp, kF1, "p", {}, 1, 0, "b", false, true, b64(32), 1, 1, "%%", false}, "bad wrapped_ck"},
      {rec::ChunkAcked{"x", 1}, "bad op_id"},
      {rec::UploadCommitted{"x", 1, false, true}, "bad op_id"},
      {rec::OpDone{"x"}, "bad op_id"},
  };
  for (const auto& c : cases) {
    JournalState state;
    auto r = apply_journal_record(state, c.record);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(format_sync_error(r.error()), "journal corrupt: " + c.error);
    // A refused record must leave nothing behind, so the checks have to come before the first
    // change to the state.
    EXPECT_FALSE(state.initialised);
    EXPECT_TRUE(state.pending_ops.empty() && state.known_hashes.empty() && state.path_index.empty());
  }
}

TEST(JournalState, RecordEffects) {
  JournalState s;
  auto apply = [&](const Record& r) { ASSERT_TRUE(apply_journal_record(s, r).ok()) << record_json(r); };

  // Ids are read in any UUID form; a later Init wins.
  apply(rec::Init{kF1, "{33333333-3333-4333-8333-333333333333}"});
  apply(rec::Init{kF2, "33333333333343338333333333333333"});
  EXPECT_EQ(uuid_text(s.device_id), kF2);
  EXPECT_EQ(uuid_text(s.account_id), kOp);
  EXPECT_TRUE(s.initialised);

  apply(rec::HeadAdvance{5, b64(32, 1)});
  apply(rec::KnownHash{b64(32, 2)});
  EXPECT_EQ(s.head_seq, 5u);
  EXPECT_EQ(s.head_hash[0], 1);
  // One hash came from the KnownHash record, the other from HeadAdvance, which also adds the new
  // head to the known hashes.
  EXPECT_EQ(s.known_hashes.size(), 2u);

  // A rename through upsert: the old path's entry goes, the conflict mark on the new path too.
  apply(rec::ConflictMoved{kF1, "r/c.md", "r/c (conflict).md"});
  apply(rec::ConflictMoved{kF1, "r/a.md", "r/a (conflict).md"});
  apply(rec::IndexUpsert{kF1, "r/a.md", 1, b64(32), b64(73), "b1", 9});
  // Same file id as in the line before but a new path, so the entry for r/a.md has to go. The mark
  // on r/a.md was already cleared by the first upsert, which leaves only r/c.md marked.
  apply(rec::IndexUpsert{kF1, "r/b.md", 2, b64(32), b64(73), "b2", 9});
  ASSERT_EQ(s.path_index.size(), 1u);
  EXPECT_EQ(s.path_index.begin()->first, "r/b.md");
  EXPECT_EQ(s.path_index.begin()->second.version, 2u);
  EXPECT_EQ(s.conflict_moved, std::set<std::string>{"r/c.md"});

  // A delete of a path with no entry still records the version and drops the file mapping; the
  // conflict mark stays.
  apply(rec::IndexDelete{kF1, "r/c.md", 3});
  EXPECT_EQ(s.path_index.size(), 1u);
  EXPECT_TRUE(s.file_paths.empty());
  EXPECT_EQ(s.deleted_versions.begin()->second, 3u);
  EXPECT_EQ(s.conflict_moved.size(), 1u);

  // Unknown ops change nothing; twice the same op id makes two ops, and one OpDone ends both.
  apply(rec::ChunkAcked{kOp, 3});
  apply(rec::UploadCommitted{kOp, 9, true, true});
  apply(rec::OpDone{kOp});
  EXPECT_TRUE(s.pending_ops.empty());
  const std::string other = "44444444-4444-4444-8444-444444444444";
  apply(upload(kOp, "r/x.md"));
  apply(upload(other, "r/y.md"));
  // kOp now stands at positions 0 and 2. The acknowledgement and the commit reach the first match
  // only, while OpDone removes both and leaves the op that stood at position 1.
  apply(upload(kOp, "r/z.md"));
  apply(rec::ChunkAcked{kOp, 3});
  apply(rec::UploadCommitted{kOp, 9, true, true});
  ASSERT_EQ(s.pending_ops.size(), 3u);
  EXPECT_EQ(s.pending_ops[0].chunks_done, 3u);
  EXPECT_EQ(s.pending_ops[2].chunks_done, 0u);
  EXPECT_EQ(s.pending_ops[0].committed, (Committed{9, true}));
  EXPECT_TRUE(s.pending_ops[0].verified);
  EXPECT_FALSE(s.pending_ops[2].committed.has_value());
  apply(rec::OpDone{kOp});
  ASSERT_EQ(s.pending_ops.size(), 1u);
  EXPECT_EQ(s.pending_ops[0].path, "r/y.md");

  apply(rec::KdfPin{65536, 3, 4, b64(16, 9)});
  EXPECT_EQ(s.pinned_kdf->t_cost, 3u);
  apply(rec::Alert{"anything"});
}

class EngineOps : public ::testing::Test {
 protected:
  TempDir dir;
  Uuid account = *parse_uuid(kOp);
  // Can be called again on the same folder to rebuild the state from the journal, once the earlier
  // context's writer has been dropped.
  EngineContext open() {
    auto c = replay_journal(build_engine_context(dir.path(), {}, {}, account, {}), new_ledger_client("", ""));
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }
};

TEST_F(EngineOps, FinishCommittedOpCountsJournalsAndRemovesTheStagedBlob) {
  EngineContext c = open();
  RunReport report;
  // The pointer to member names the counter that each upload must raise: without an old path it
  // counts as uploaded, with one as renamed.
  const std::vector<std::pair<rec::UploadStart, std::uint32_t RunReport::*>> cases = {
      {upload("55555555-5555-4555-8555-555555555555", "r/new.md"), &RunReport::uploaded},
      {upload("66666666-6666-4666-8666-666666666666", "r/moved.md", "r/old.md"), &RunReport::renamed},
  };
  for (const auto& [start, counter] : cases) {
    ASSERT_TRUE(append_and_apply(c, start).ok());
    const auto staged = staging_folder(dir.path()) / staged_blob_name(start.blob_ref);
    // The stream is a temporary that closes at the end of the statement, so the staged file is
    // complete before the op is finished.
    std::ofstream(staged) << "ct";
    const std::uint32_t before = report.*counter;
    ASSERT_TRUE(finish_committed_op(c, c.state.pending_ops.back(), report).ok());
    EXPECT_EQ(report.*counter, before + 1);
    EXPECT_FALSE(std::filesystem::exists(staged));
    EXPECT_TRUE(c.state.path_index.count(start.path));
  }
  EXPECT_EQ(report.uploaded, 1u);
  EXPECT_EQ(report.renamed, 1u);
  EXPECT_TRUE(c.state.pending_ops.empty());

  // A tombstone has no blob to upload and is counted under deleted.
  auto tomb = upload("77777777-7777-4777-8777-777777777777", "r/new.md");
  tomb.tombstone = true;
  tomb.upload_blob = false;
  ASSERT_TRUE(append_and_apply(c, tomb).ok());
  ASSERT_TRUE(finish_committed_op(c, c.state.pending_ops.back(), report).ok());
  EXPECT_EQ(report.deleted, 1u);
  EXPECT_FALSE(c.state.path_index.count("r/new.md"));

  // The journal holds what the state holds: a replay rebuilds the same index.
  const auto index = c.state.path_index;
  // c still exists when the store is opened again, so its writer has to go first; its state stays
  // usable.
  c.journal = JournalWriter();
  EngineContext again = open();
  EXPECT_EQ(again.state.path_index, index);
  EXPECT_TRUE(again.state.pending_ops.empty());
}

TEST_F(EngineOps, AFailedAppendLeavesTheStateUnchanged) {
  EngineContext c = open();
  ASSERT_TRUE(append_and_apply(c, upload(kOp, "r/a.md")).ok());
  RunReport report;
  {
    // The block limits the fault to this one call. ENOSPC makes the journal write fail as it would
    // on a full disk.
    common::file_faults::Scoped fault(common::FileOp::Write, 1, ENOSPC);
    EXPECT_FALSE(finish_committed_op(c, c.state.pending_ops.front(), report).ok());
  }
  // The journal comes first: without the record on disk neither the counter nor the state may
  // move, and the op stays pending so that it can be finished later.
  EXPECT_EQ(report.uploaded, 0u);
  EXPECT_EQ(c.state.pending_ops.size(), 1u);
  EXPECT_TRUE(c.state.path_index.empty());
}

TEST(StepBudgetTest, CountsDownThenInterrupts) {
  // Before set() is called, the budget has no limit that five steps would reach. After set(2), two
  // steps pass and the third is interrupted.
  StepBudget budget;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(step_budget(budget).ok());
  budget.set(2);
  EXPECT_TRUE(step_budget(budget).ok());
  EXPECT_TRUE(step_budget(budget).ok());
  auto stopped = step_budget(budget);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(format_sync_error(stopped.error()), "sync interrupted");
}

}  // namespace
}  // namespace vellumly::vault
