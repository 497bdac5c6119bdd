/*
 * Writes notes through the real command dispatcher, then opens `vectors.db` over separate
 * connections to check that chunk rows, vector rows and note hashes agree. The tests that store
 * chunks set a model identity first; the first vector stored after that fixes the dimension later
 * ones must match. The lock tests drive the state object with a hand-set clock, then the same lock
 * through its commands. The last test goes round the dispatcher: forked children rewrite notes
 * until they are killed, and the parent checks the store after each kill.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <csignal>
#include <limits>
#include <random>
#include <thread>

#include "rag/indexing.hpp"
#include "rag/state.hpp"
#include "rag_fixture.hpp"

namespace vellumly::rag::testing {
namespace {

using Indexing = RagFixture;

// The ordinals 0 and 7 leave a gap on purpose: they must be stored as given, not renumbered. The
// first item leaves `startOffset` out and the second gives `endOffset` as null, and both have to
// end up as NULL.
TEST_F(Indexing, AnUpsertStoresChunksOffsetsVectorsAndTheHash) {
  identity("m", 3);
  Json first = item(0, "alpha", {0.1f, -2.5f, 1e-7f});
  first["endOffset"] = 10;
  Json second = item(7, "beta", {1, 2, 3});
  second["startOffset"] = 12;
  second["endOffset"] = nullptr;
  second["unknown"] = "ignored";
  upsert("notes/a.md", Json::array({first, second}), "1:m:abc");
  EXPECT_EQ(rows("SELECT path, ord, text, start_offset, end_offset FROM chunks ORDER BY id"),
            (std::vector<std::string>{"notes/a.md|0|alpha|∅|10", "notes/a.md|7|beta|12|∅"}));
  EXPECT_EQ(ok("rag_list_hashes"), Json::array({{{"path", "notes/a.md"}, {"hash", "1:m:abc"}}}));
  // The stored vectors are the given floats, bit for bit.
  const auto ids = rows("SELECT id FROM chunks ORDER BY id");
  const std::vector<std::vector<float>> expected = {{0.1f, -2.5f, 1e-7f}, {1, 2, 3}};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto got = stored_vector(std::stoll(ids[i]));
    ASSERT_EQ(got.size(), 3u);
    // Comparing bits is stricter than comparing floats, since `==` would let -0.0 pass for 0.0.
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(bits(got[k]), bits(expected[i][k]));
  }
}

// Vectors reach sqlite-vec in a faster form than their text; what it stores must be the same
// bits the text form gives, for the values at the edges of the float range and for a sample of
// all the others.
TEST_F(Indexing, StoredVectorsAreTheBitsTheTextFormGives) {
  // Must equal the width in `float[64]` of the comparison table below, which is written out as a
  // literal.
  constexpr std::size_t kDim = 64;
  constexpr std::size_t kSampleChunks = 40;
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kMin = std::numeric_limits<float>::min();
  constexpr float kTiny = std::numeric_limits<float>::denorm_min();
  std::vector<float> values = {0.0f,  -0.0f, kTiny, -kTiny, kMin, -kMin, std::nextafter(kMin, 0.0f), kMax, -kMax,
                               1e-7f, 0.1f,  1.0f / 3.0f, 16777215.0f, 16777216.0f, 1.0f, std::nextafter(1.0f, 2.0f),
                               -123456.789f, 3.4028234e38f, 1.17549e-38f,
                               // the float whose text sqlite-vec reads as its neighbour
                               std::bit_cast<float>(kTextRoundsAwayBits),
                               -std::bit_cast<float>(kTextRoundsAwayBits)};
  // The fixed seed gives the same sample on each run, so a failing value can be reproduced.
  std::mt19937 rng(20261218);
  // Random bit patterns spread over all exponents, which random numbers from a range would not.
  // Infinities and NaN are skipped because JSON has no number for them. The 21 chosen values come
  // first, so they all land in chunk 0, and the loop fills up to 64 * 40 = 2560.
  while (values.size() < kDim * kSampleChunks) {
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (std::isfinite(f)) values.push_back(f);
  }
  identity("m", kDim);
  Json items = Json::array();
  for (std::size_t c = 0; c < kSampleChunks; ++c) {
    items.push_back(item(static_cast<std::int64_t>(c), "c", {values.begin() + c * kDim, values.begin() + (c + 1) * kDim}));
  }
  upsert("a.md", items);

  Database d = db();
  d.exec("CREATE VIRTUAL TABLE text_form USING vec0(embedding float[64])");
  Statement insert = d.prepare("INSERT INTO text_form(rowid, embedding) VALUES (?1, ?2)");
  Statement read = d.prepare("SELECT embedding FROM text_form WHERE rowid = ?1");
  // Ordered by `ord`, which equals the chunk's index c, so `ids[c]` and rowid c + 1 of the
  // comparison table hold the same vector.
  const auto ids = rows("SELECT id FROM chunks ORDER BY ord");
  ASSERT_EQ(ids.size(), kSampleChunks);
  for (std::size_t c = 0; c < kSampleChunks; ++c) {
    const std::vector<float> given(values.begin() + c * kDim, values.begin() + (c + 1) * kDim);
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so both
    // statements are reset at the start of their use in each round.
    insert.reset();
    // The text is a temporary that lives to the end of this full expression, so `run()` has to
    // stay in the same chain as the `bind` that takes a view of it.
    insert.bind(1, static_cast<std::int64_t>(c + 1)).bind(2, std::string_view(vector_to_json(given))).run();
    read.reset();
    read.bind(1, static_cast<std::int64_t>(c + 1));
    ASSERT_TRUE(read.step());
    const auto blob = read.column_blob(0);
    const auto from_text = blob_to_vector(blob.data(), blob.size());
    const auto stored = stored_vector(std::stoll(ids[c]));
    ASSERT_EQ(stored.size(), kDim);
    ASSERT_EQ(from_text.size(), kDim);
    // The reference is the text form, not the given float: for the value whose text is read as its
    // neighbour the two differ. `given` only helps to read a failure.
    for (std::size_t k = 0; k < kDim; ++k) EXPECT_EQ(bits(stored[k]), bits(from_text[k])) << given[k];
  }
}

// If a.md holds ids 1 and 2 and b.md holds 3, deleting b.md frees 3. A plain SQLite rowid is the
// largest present plus one, so it could hand 3 out again; the new chunk must get a higher one.
TEST_F(Indexing, AReplacedNoteGetsNewIdsThatAreNeverReused) {
  identity("m", 2);
  upsert("a.md", Json::array({item(0, "one", {1, 0}), item(1, "two", {0, 1})}));
  upsert("b.md", Json::array({item(0, "other", {1, 1})}));
  const std::int64_t highest = count("SELECT MAX(id) FROM chunks");
  ok("rag_delete_paths", {{"paths", Json::array({"b.md"})}});  // frees the highest id
  upsert("a.md", Json::array({item(0, "uno", {0.5f, 0.5f})}));
  EXPECT_EQ(rows("SELECT text FROM chunks"), std::vector<std::string>{"uno"});
  // `count` returns the first column of the first row, whatever it is; here that is the id of the
  // one chunk left.
  EXPECT_GT(count("SELECT id FROM chunks"), highest);
  // Old vector rows went with their chunks.
  EXPECT_EQ(count("SELECT COUNT(*) FROM vec_chunks"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vec_chunks WHERE rowid NOT IN (SELECT id FROM chunks)"), 0);
}

TEST_F(Indexing, ARefusedVectorRollsBackToTheOldChunksAndHash) {
  identity("m", 2);
  upsert("a.md", Json::array({item(0, "one", {1, 0})}), "old");
  // The ids are part of the snapshot, so deleting the old chunks and inserting equal ones again
  // would not pass for a rollback.
  const auto before = rows("SELECT id, path, ord, text FROM chunks");
  Json beyond = item(0, "new", {});
  // `item` takes 32-bit floats and could not carry 1e39, so the doubles are put into the JSON
  // directly. The length is right; only the range is wrong.
  beyond["embedding"] = Json::array({1e39, 0.0});  // no 32-bit float holds it
  struct Case {
    std::string name;
    Json items;
  };
  // Three cases begin with a valid item, so refusing the second one must also leave no trace of
  // the first.
  const Case cases[] = {
      {"longer", Json::array({item(0, "new", {1, 0, 0})})},
      {"shorter", Json::array({item(0, "new", {1})})},
      {"a later item of another length", Json::array({item(0, "new", {1, 0}), item(1, "newer", {1, 0, 0})})},
      {"empty", Json::array({item(0, "new", {1, 0}), item(1, "newer", {})})},
      {"a value beyond the 32-bit range", Json::array({item(0, "new", {1, 0}), beyond})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = fails("rag_upsert", {{"path", "a.md"}, {"items", c.items}, {"hash", "new"}});
    // `rfind` with position 0 can match only at the start, which makes this a prefix test; the
    // rest of the message is left open.
    EXPECT_EQ(text.rfind("embedding dimension mismatch: ", 0), 0u) << text;
    EXPECT_EQ(rows("SELECT id, path, ord, text FROM chunks"), before);
    EXPECT_EQ(ok("rag_list_hashes"), Json::array({{{"path", "a.md"}, {"hash", "old"}}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM vec_chunks"), 1);
  }
}

TEST_F(Indexing, EmptyItemsRemoveTheChunksAndRecordTheHash) {
  identity("m", 2);
  upsert("gone.md", Json::array());
  EXPECT_FALSE(has_vector_table());  // not created by a note without chunks
  upsert("a.md", Json::array({item(0, "one", {1, 0})}));
  upsert("a.md", Json::array(), "h2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vec_chunks"), 0);
  EXPECT_EQ(rows("SELECT path, hash FROM doc_hashes ORDER BY path"), (std::vector<std::string>{"a.md|h2", "gone.md|h"}));
  // Two hash rows exist, yet `docs` is 0: a note without chunks does not count as a document.
  EXPECT_EQ(ok("rag_status"), (Json{{"chunks", 0}, {"docs", 0}}));
}

TEST_F(Indexing, TheFirstUpsertAfterAClearFixesTheDimension) {
  identity("m", 2);
  upsert("a.md", Json::array({item(0, "one", {1, 0})}));
  ok("rag_clear");
  // Four elements are accepted although the identity was set with `dim` 2: after a clear the first
  // vector decides the width.
  upsert("a.md", Json::array({item(0, "one", {1, 0, 0, 0})}));
  EXPECT_EQ(stored_vector(count("SELECT id FROM chunks")).size(), 4u);
  // sqlite-vec refuses a table wider than it allows; the call fails with its message.
  ok("rag_clear");
  const std::string text =
      fails("rag_upsert", {{"path", "a.md"}, {"items", Json::array({item(0, "x", std::vector<float>(8193, 0.0f))})}, {"hash", "h"}});
  EXPECT_NE(text.find("8192"), std::string::npos) << text;
  // The refused call must not leave a table behind that would fix the dimension for later upserts.
  EXPECT_FALSE(has_vector_table());
}

TEST_F(Indexing, DeletingPaths) {
  ok("rag_delete_paths", {{"paths", Json::array()}});
  identity("m", 2);
  upsert("a.md", Json::array({item(0, "one", {1, 0})}));
  upsert("b.md", Json::array({item(0, "two", {0, 1})}));
  // `never.md` was not stored; an unknown path is passed over and does not keep `a.md` from being
  // deleted.
  ok("rag_delete_paths", {{"paths", Json::array({"never.md", "a.md"})}});
  EXPECT_EQ(rows("SELECT path FROM chunks"), std::vector<std::string>{"b.md"});
  EXPECT_EQ(rows("SELECT path FROM doc_hashes"), std::vector<std::string>{"b.md"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM vec_chunks"), 1);
  // Without a vector table the chunk and hash rows still go.
  db().exec("DROP TABLE vec_chunks");
  ok("rag_delete_paths", {{"paths", Json::array({"b.md"})}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc_hashes"), 0);
}

TEST_F(Indexing, ListingHashesLeavesOutRowsThatAreNotText) {
  EXPECT_EQ(ok("rag_list_hashes"), Json::array());
  // SQLite does not convert a BLOB to suit a column's type, so the third row really holds one.
  // Rows like these are skipped instead of failing the whole list.
  db().exec("INSERT INTO doc_hashes(path, hash) VALUES ('a.md', 'x'), ('b.md', NULL), ('c.md', CAST('5' AS BLOB))");
  EXPECT_EQ(ok("rag_list_hashes"), Json::array({{{"path", "a.md"}, {"hash", "x"}}}));
}

// No helper that opens the database may be used here, as it could create the file the last check
// wants absent.
TEST_F(Indexing, ItemsThatDoNotDecodeAreRefusedBeforeTheFileIsOpened) {
  const std::string prefix = "invalid args `items` for command `rag_upsert`: ";
  struct Case {
    Json items;
    std::string text;
  };
  const Case cases[] = {
      {Json::array({{{"ord", 0}, {"embedding", Json::array({1})}}}), "missing field `text`"},
      {Json::array({{{"ord", 0}, {"text", "t"}, {"embedding", Json::array({"1"})}}}),
       "invalid type: string \"1\", expected f32"},
      {Json::array({{{"ord", 0.5}, {"text", "t"}, {"embedding", Json::array({1})}}}),
       "invalid type: floating point `0.5`, expected i64"},
      {Json::array({1}), "invalid type: integer `1`, expected struct RagItem"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fails("rag_upsert", {{"path", "a.md"}, {"items", c.items}, {"hash", "h"}}), prefix + c.text);
  }
  // A key given twice, as the page's JSON text would carry it.
  const auto twice = vellumly::testing::call_command_text(
      app, "rag_upsert", R"({"path":"a.md","hash":"h","items":[{"ord":0,"ord":1,"text":"t","embedding":[1]}]})");
  // A `Json` object keeps one value per key, so this case could not be a row of the table above
  // and is sent as text.
  ASSERT_EQ(twice.kind, core::Outcome::Kind::Error);
  EXPECT_EQ(twice.value, Json(prefix + "duplicate field `ord`"));
  EXPECT_FALSE(std::filesystem::exists(db_file()));
}

// ---- The indexing-run lock ------------------------------------------------------------------

TEST(IndexLock, TakingReleasingAndTakingOverAStaleLock) {
  // The lock reads its time through this variable, so the test moves the clock by assigning to it.
  // It is declared before the lock because the lambda refers to it.
  std::uint64_t now = 1'000'000;
  RagState lock([&] { return now; });
  // The steps form one sequence, each starting from the lock the previous one left, so they cannot
  // be reordered. Taken at 1000000, the lock is 599999 ms old at 1599999 and refused, 600000 ms
  // old at 1600000 and taken over. At 10 the unsigned difference from 1600000 would wrap to a huge
  // age, yet the lock must count as fresh.
  struct Step {
    std::string name;
    std::uint64_t at;
    bool end_first;
    bool taken;
    std::optional<std::string> line;
  };
  const Step steps[] = {
      {"a free lock is taken", 1'000'000, false, true, std::nullopt},
      {"a held lock is refused", 1'000'001, false, false, std::nullopt},
      {"held for 599999 ms it is still refused", 1'599'999, false, false, std::nullopt},
      {"held for 600000 ms it is taken over", 1'600'000, false, true,
       "rag: stale index lock (began 1000000 ms, now 1600000 ms) stolen"},
      {"the clock set back counts as no time", 10, false, false, std::nullopt},
      {"released, it is taken again", 1'700'000, true, true, std::nullopt},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.end_first) lock.end();
    now = s.at;
    const auto attempt = lock.try_begin();
    EXPECT_EQ(attempt.taken, s.taken);
    EXPECT_EQ(attempt.stale_line, s.line);
    // Held after each step, whether this attempt took the lock or an earlier holder kept it.
    EXPECT_TRUE(lock.busy.load());
  }
  EXPECT_EQ(lock.began_ms.load(), 1'700'000u);
  lock.end();
  lock.end();  // harmless while free
  EXPECT_FALSE(lock.busy.load());
  EXPECT_EQ(lock.began_ms.load(), 0u);
}

TEST_F(Indexing, TheLockCommandsAnswerThePage) {
  EXPECT_EQ(ok("rag_end_index"), Json(nullptr));
  EXPECT_EQ(ok("rag_try_begin_index"), Json(true));
  EXPECT_EQ(ok("rag_try_begin_index"), Json(false));
  EXPECT_EQ(ok("rag_end_index"), Json(nullptr));
  EXPECT_EQ(ok("rag_try_begin_index"), Json(true));
}

// ---- A run of upserts killed at any moment --------------------------------------------------

constexpr int kCrashKills = 40;
constexpr std::chrono::milliseconds kCrashMaxRunBeforeKill{40};
constexpr int kCrashNotes = 4;
constexpr int kCrashDim = 8;

// Version v of note n: 1 + (n + v) % 3 chunks whose texts name the version.
std::vector<RagItem> crash_items(int note, int version) {
  std::vector<RagItem> items;
  // Note 1 has 1 + 1 % 3 = 2 chunks in version 0 and 1 + 2 % 3 = 3 in version 1. The two versions
  // of a note differ in number as well as text, so leftovers of either show up.
  for (int c = 0; c < 1 + (note + version) % 3; ++c) {
    items.push_back({c, "v" + std::to_string(version) + " c" + std::to_string(c),
                     Vector(kCrashDim, static_cast<float>(version + c)), std::nullopt, std::nullopt});
  }
  return items;
}

[[noreturn]] void upsert_until_killed(const std::filesystem::path& folder, int ready_fd) {
  for (int round = 0;; ++round) {
    for (int n = 0; n < kCrashNotes; ++n) {
      // Opened anew for each note, so a kill can also fall while the database is being opened or
      // closed.
      Database db = open_vectors_db_at(folder);
      // The versions alternate, so from the second round on each upsert replaces chunks of the
      // other version.
      const int version = round % 2;
      upsert_note(db, "n" + std::to_string(n) + ".md", crash_items(n, version), "v" + std::to_string(version));
    }
    // Tells the parent once that all notes have been written, so the kill falls into a running
    // series and not into the start of the process.
    if (round == 0) (void)!::write(ready_fd, "r", 1);
  }
}

TEST_F(Indexing, AKilledRunLeavesEveryNoteWithAllItsOldOrAllItsNewChunks) {
  identity("m", kCrashDim);
  {
    // The block closes this connection before the first fork, as an SQLite connection must not be
    // carried into a child process.
    Database d = db();
    for (int n = 0; n < kCrashNotes; ++n) upsert_note(d, "n" + std::to_string(n) + ".md", crash_items(n, 1), "v1");
  }
  std::mt19937 rng(11);
  for (int kill = 0; kill < kCrashKills; ++kill) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child stays in this call until it is killed, so it does not go on to run the parent's
    // checks.
    if (pid == 0) upsert_until_killed(home.app_data(), ready[1]);
    ::close(ready[1]);
    char byte;
    // With the parent's own write end closed, a child that dies early makes `read` return 0
    // instead of blocking.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child never finished a round";
    ::close(ready[0]);
    // A delay from 0 to 39999 microseconds, so the kills fall at different points of an upsert.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (kCrashMaxRunBeforeKill.count() * 1000)));
    // SIGKILL cannot be caught: no destructor or rollback runs in the child, and the next
    // connection finds the file as the kill left it.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    // Waits until the child is gone, and its file locks with it, before the database is read.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    for (int n = 0; n < kCrashNotes; ++n) {
      const std::string path = "n" + std::to_string(n) + ".md";
      const auto hash = rows("SELECT hash FROM doc_hashes WHERE path = '" + path + "'");
      ASSERT_EQ(hash.size(), 1u);
      // The hash names the version whose chunks must be there. For note 1 with hash `v0` exactly
      // `v0 c0` and `v0 c1` are expected; a chunk of `v1` beside them, or a missing one, means a
      // torn upsert.
      const int version = hash[0] == "v0" ? 0 : 1;
      std::vector<std::string> expected;
      for (const auto& i : crash_items(n, version)) expected.push_back(i.text);
      EXPECT_EQ(rows("SELECT text FROM chunks WHERE path = '" + path + "' ORDER BY ord"), expected) << "kill " << kill;
    }
    // Checked in both directions: no vector without its chunk, and no chunk without its vector.
    EXPECT_EQ(count("SELECT COUNT(*) FROM vec_chunks WHERE rowid NOT IN (SELECT id FROM chunks)"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE id NOT IN (SELECT rowid FROM vec_chunks)"), 0);
  }
}

}  // namespace
}  // namespace vellumly::rag::testing
