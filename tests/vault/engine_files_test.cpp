// The engine's file work on real folders: vault paths to local paths, conflict-copy names, blob
// files against their size table and against tampering, the walker's rules and change detection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "sync_devices.hpp"
#include "crypto/primitives.hpp"
#include "vault/engine.hpp"

namespace vellumly::vault {
namespace {

using crypto::testing::TempDir;
using namespace vellumly::vault::testing;

// Checks the sync engine's work on files, from naming to change detection, in temporary folders.
// Vault paths, which begin with a root id, are mapped to local paths, and conflict copies get free
// names through the same mapping. Blob tests write a file encrypted, damage it or change the key,
// and read it back. The walker turns a folder into a listing of paths and hashes, and the last
// test compares such listings with an index to get the changes to push. These two ids serve as the
// root and the account throughout.
const Uuid kRoot = *parse_uuid("0a1b2c3d-0000-4000-8000-000000000001");
const Uuid kAccountId = *parse_uuid("0a0b0c0d-0e0f-4a1b-8c2d-3e4f5a6b7c8d");

// Two roots have a folder of their own: kRoot, and the nil id, which leads to the index inside the
// store. Paths under another id land in Unrouted, in a subfolder named after that id.
EngineConfig config_in(const fs::path& dir) {
  EngineConfig c;
  c.store = dir / "store";
  c.routes = {{dir / "root", kRoot}, {dir / "store" / "vault-index", kNilRootId}};
  c.unrouted = dir / "store" / "Unrouted";
  return c;
}

TEST(NamespacePath, TheRulesOfEveryDeviceOnEveryHost) {
  TempDir dir;
  const EngineConfig c = config_in(dir.path());
  const std::string r = uuid_text(kRoot);
  const std::string other = "5e5e5e5e-0000-4000-8000-000000000009";
  struct Case {
    std::string vault;
    std::string local;  // relative to dir, or the error text
    bool ok;
  };
  // The id is accepted in upper case, in braces or without dashes, and the Unrouted folder gets
  // the lower-case dashed form, so one root cannot end up in two folders. Doubled slashes and
  // single dots are dropped inside a path but refused at its start. Backslashes and drive letters
  // are refused on this host too, where they would be ordinary characters, because another device
  // would read them as separators or absolute paths.
  const std::vector<Case> cases = {
      {r + "/notes/a.md", "root/notes/a.md", true},
      {"0A1B2C3D-0000-4000-8000-000000000001/notes/a.md", "root/notes/a.md", true},
      {"{" + r + "}/x", "root/x", true},
      {other + "/notes/a.md", "store/Unrouted/" + other + "/notes/a.md", true},
      {"5E5E5E5E00004000800000000000000" "9/notes/a.md", "store/Unrouted/" + other + "/notes/a.md", true},
      {std::string(36, '0').replace(8, 1, "-").replace(13, 1, "-").replace(18, 1, "-").replace(23, 1, "-") +
           "/index.json",
       "store/vault-index/index.json", true},
      {r + "/x//y", "root/x/y", true},
      {r + "/x/./y", "root/x/y", true},
      {r + "/x/", "root/x", true},
      {"notes/a.md", "journal corrupt: unnamespaced path in multi-root: notes/a.md", false},
      {r, "journal corrupt: unnamespaced path in multi-root: " + r, false},
      {r + "/C:/x", "journal corrupt: unsafe absolute path: C:/x", false},
      {r + "/C:\\x", "journal corrupt: unsafe absolute path: C:\\x", false},
      {r + "/\\\\server\\share\\x", "journal corrupt: unsafe absolute path: \\\\server\\share\\x", false},
      {r + "//x", "journal corrupt: unsafe path component in: /x", false},
      {r + "/C:x", "journal corrupt: unsafe path component in: C:x", false},
      {r + "/./x", "journal corrupt: unsafe path component in: ./x", false},
      {r + "/a/../x", "journal corrupt: unsafe path component in: a/../x", false},
      {r + "/a\\..\\..\\x", "journal corrupt: unsafe path component in: a\\..\\..\\x", false},
      {r + "/", "journal corrupt: unsafe path component in: ", false},
      {r + "/.", "journal corrupt: unsafe path component in: .", false},
      {r + "/a" + std::string(1, '\0') + "b", std::string("journal corrupt: unsafe path component in: a") + '\0' + "b",
       false},
  };
  for (const auto& k : cases) {
    auto got = namespace_path(c, k.vault);
    // Asserted before the result is opened, since the value and the error are each there in one of
    // the two cases only.
    ASSERT_EQ(got.ok(), k.ok) << k.vault;
    if (k.ok) {
      EXPECT_EQ(*got, dir.path() / k.local) << k.vault;
    } else {
      EXPECT_EQ(format_sync_error(got.error()), k.local) << k.vault;
    }
  }
}

TEST(ConflictCopyName, StemsExtensionsDatesAndTakenNames) {
  TempDir dir;
  const EngineConfig c = config_in(dir.path());
  const std::string r = uuid_text(kRoot) + "/";
  // The first eight hex digits of the device id go into the name of the copy.
  const Uuid device = *parse_uuid("0a1b2c3d-9999-4999-8999-999999999999");
  const std::uint64_t day = 1'741'305'600;  // 2025-03-07
  struct Case {
    std::string path;
    std::uint64_t seconds;
    std::string copy;
  };
  // The label goes before the last dot of the file name. A leading dot does not start an
  // extension, so .env gets the label at its end, and a dot in a folder name such as d.x is
  // ignored. Dates are UTC: 86,399 seconds after midnight is still the same day.
  const std::vector<Case> cases = {
      {r + "Notes/plan.md", day + 86'399, r + "Notes/plan (conflict from 0a1b2c3d, 2025-03-07).md"},
      {r + "plan", 0, r + "plan (conflict from 0a1b2c3d, 1970-01-01)"},
      {r + ".env", day, r + ".env (conflict from 0a1b2c3d, 2025-03-07)"},
      {r + "notes.", day, r + "notes (conflict from 0a1b2c3d, 2025-03-07)."},
      {r + "a.b.md", day, r + "a.b (conflict from 0a1b2c3d, 2025-03-07).md"},
      {r + "d.x/readme", day, r + "d.x/readme (conflict from 0a1b2c3d, 2025-03-07)"},
      {r + "leap.md", 951'782'400, r + "leap (conflict from 0a1b2c3d, 2000-02-29).md"},
  };
  for (const auto& k : cases) {
    auto got = conflict_copy_name(c, k.path, device, k.seconds);
    ASSERT_TRUE(got.ok()) << k.path;
    EXPECT_EQ(*got, k.copy);
  }
  // The name counts as taken when the file exists at the local path that the vault path maps to,
  // here under root.
  put(dir.path() / "root" / "plan (conflict from 0a1b2c3d, 1970-01-01)", "taken");
  EXPECT_EQ(*conflict_copy_name(c, r + "plan", device, 0), r + "plan (conflict from 0a1b2c3d, 1970-01-01) 2");
  // Without a root id there is no local folder to check for taken names, so this is an error.
  EXPECT_FALSE(conflict_copy_name(c, "plan", device, 0).ok());

  // A file last written before 1970 is dated 1970-01-01 when moved aside; a name taken meanwhile
  // is never replaced.
  EngineContext context;
  context.config = c;
  context.state.device_id = device;
  const fs::path old = dir.path() / "root" / "old.md";
  put(old, "from the past");
  // Access time and modification time, both 400 days before 1970 and therefore negative.
  const struct timespec times[2] = {{-86'400 * 400, 0}, {-86'400 * 400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  put(dir.path() / "root" / "old (conflict from 0a1b2c3d, 1970-01-01).md", "keep me");
  RunReport report;
  ASSERT_TRUE(move_local_aside(context, r + "old.md", old, report).ok());
  EXPECT_EQ(slurp(dir.path() / "root" / "old (conflict from 0a1b2c3d, 1970-01-01).md"), "keep me");
  // The counter goes before the extension, so the second copy still opens as a .md file.
  EXPECT_EQ(slurp(dir.path() / "root" / "old (conflict from 0a1b2c3d, 1970-01-01) 2.md"), "from the past");
  EXPECT_EQ(report.conflict_copies, 1u);
}

// Shared setup for the blob tests: plain is encrypted into blob, and blob is decrypted into back.
// The folder is declared first because the three paths are initialised from it in order of
// declaration.
struct BlobFiles : ::testing::Test {
  TempDir dir;
  crypto::SecretKey key{crypto::testing::key_of(0x42)};
  // Binds a blob to an account, a root and a number; reading it back needs the same three.
  AssociatedData ad = blob_associated_data(kAccountId, kRoot, 7);
  fs::path plain = dir.path() / "plain";
  fs::path blob = dir.path() / "blob";
  fs::path back = dir.path() / "back";

  std::string content(std::size_t n) {
    std::string s(n, '\0');
    // The second term matters. 131 * i alone repeats every 256 bytes, so every full 1 MiB segment
    // would hold the same bytes and a mix-up of segments would not show in the comparison. With i
    // / 977, neighbouring segments differ.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return s;
  }
  SyncResult<Done> read_back(const AssociatedData& with) { return read_blob_file(blob, key, with, back); }
  // Offsets and lengths of the segments of a version-2 blob.
  std::vector<std::pair<std::size_t, std::size_t>> segments(const std::string& bytes) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    // Each segment is a 4-byte little-endian length followed by that many sealed bytes. Lengths
    // are not checked against the end, so this is for intact blobs.
    for (std::size_t at = kBlobV2Header; at < bytes.size();) {
      const std::size_t n = static_cast<std::uint8_t>(bytes[at]) | (static_cast<std::uint8_t>(bytes[at + 1]) << 8) |
                            (static_cast<std::uint8_t>(bytes[at + 2]) << 16) |
                            (static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[at + 3])) << 24);
      out.emplace_back(at, 4 + n);
      at += 4 + n;
    }
    return out;
  }
};

TEST_F(BlobFiles, SizeTableAndRoundTrip) {
  constexpr std::size_t MiB = 1u << 20;
  struct Case {
    std::size_t plain;
    std::uint8_t version;
    std::uint64_t blob;
    std::size_t segments;
    std::size_t last_sealed;
  };
  // Version 1 adds 73 bytes to the plain text and is used up to 8 MiB. Beyond that, the header
  // takes 52 bytes, and each segment adds 4 for its length and 16 for sealing. 8 MiB + 1 makes
  // eight full segments and a final one of 1 + 16 = 17 bytes. An exact multiple still ends with an
  // extra empty segment, hence ten segments and 16 bytes for 9 MiB.
  const std::vector<Case> cases = {
      {0, 1, 73, 0, 0},
      {1, 1, 74, 0, 0},
      {8 * MiB, 1, 8'388'681, 0, 0},
      {8 * MiB + 1, 2, 52 + 8 * (4 + 1'048'592) + 4 + 17, 9, 17},
      {9 * MiB, 2, 52 + 9 * (4 + 1'048'592) + 4 + 16, 10, 16},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.plain);
    const std::string text = content(k.plain);
    put(plain, text);
    auto size = write_blob_file(plain, key, ad, blob);
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(*size, k.blob);
    // The size computed in advance must agree with what the writer produced.
    EXPECT_EQ(blob_size_for(k.plain), k.blob);
    const std::string bytes = slurp(blob);
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[0]), k.version);
    if (k.version == 2) {
      const auto segs = segments(bytes);
      ASSERT_EQ(segs.size(), k.segments);
      EXPECT_EQ(segs.back().second - 4, k.last_sealed);
    }
    ASSERT_TRUE(read_back(ad).ok());
    // Compared as a boolean so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(slurp(back) == text);
  }
  // Version 1 stops at 8,388,681 bytes in all: one more is refused before any decryption.
  put(plain, content(8 * MiB));
  ASSERT_TRUE(write_blob_file(plain, key, ad, blob).ok());
  // The temporary stream closes at the end of this statement, so the extra byte is on disk before
  // the read.
  std::ofstream(blob, std::ios::binary | std::ios::app) << 'x';
  auto too_long = read_back(ad);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(format_sync_error(too_long.error()), "crypto failure: invalid format");
  // A file of exactly the cap, as the pull's limit must let it through.
  EXPECT_EQ(blob_size_for(kPerFileCap), 536'881'224u);
}

TEST_F(BlobFiles, SegmentsAppendedRemovedSwappedAndTheWrongKeyOrData) {
  // Ten full segments and a final one of 5 bytes, so that there are full segments to swap and a
  // short last one to remove.
  put(plain, content(kBlobV1MaxPlain + 2 * kSegmentPlain + 5));
  ASSERT_TRUE(write_blob_file(plain, key, ad, blob).ok());
  const std::string good = slurp(blob);
  const auto segs = segments(good);
  ASSERT_EQ(segs.size(), 11u);
  auto seg = [&](std::size_t i) { return good.substr(segs[i].first, segs[i].second); };
  // Joins the segments from the first index up to, but not including, the second.
  auto segs_from = [&](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += seg(i);
    return out;
  };
  const std::string head = good.substr(0, kBlobV2Header);
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  // Two kinds of damage are told apart. Where whole segments are added, removed or moved, the
  // framing stays readable and decryption fails, so both a segment's place and its being the last
  // are authenticated. Where the bytes cannot be parsed, the format is invalid.
  const std::vector<Case> cases = {
      {"a segment appended", good + seg(0), "crypto failure: decryption failed"},
      {"the final segment removed", head + segs_from(0, 10), "crypto failure: decryption failed"},
      {"two segments swapped", head + seg(1) + seg(0) + segs_from(2, 11), "crypto failure: decryption failed"},
      {"no segment", head, "crypto failure: invalid format"},
      {"a length field cut after two bytes", head + segs_from(0, 10) + seg(10).substr(0, 2),
       "crypto failure: invalid format"},
      {"a segment cut short", good.substr(0, good.size() - 1), "crypto failure: invalid format"},
      {"a header cut short", good.substr(0, 40), ""},
      {"an empty file", "", "crypto failure: invalid format"},
      {"version 3", "\x03" + good.substr(1), "crypto failure: invalid format"},
  };
  for (const auto& k : cases) {
    put(blob, k.bytes);
    auto got = read_back(ad);
    ASSERT_FALSE(got.ok()) << k.what;
    if (!k.error.empty()) {
      EXPECT_EQ(format_sync_error(got.error()), k.error) << k.what;
    } else {
      // An empty error text in the table means that the kind alone is checked: a file that ends
      // inside the header is reported as a read error.
      EXPECT_EQ(got.error().kind, SyncErrorKind::Io) << k.what;
    }
  }

  // Runs the same checks on both formats: the large version 2 blob, then a small version 1 blob
  // that the lambda writes and reads back while the list is being built.
  for (const std::string& bytes : {good, [&] {
         put(plain, "small");
         EXPECT_TRUE(write_blob_file(plain, key, ad, blob).ok());
         return slurp(blob);
       }()}) {
    put(blob, bytes);
    const crypto::SecretKey other{crypto::testing::key_of(0x43)};
    auto wrong_key = read_blob_file(blob, other, ad, back);
    ASSERT_FALSE(wrong_key.ok());
    // A wrong key has an error of its own, distinct from the one for wrong associated data below.
    EXPECT_EQ(format_sync_error(wrong_key.error()), "crypto failure: key commitment mismatch");
    // Changes the number, the account and the root in turn, so leaving any of the three out of the
    // binding would be noticed.
    for (const auto& other_ad : {blob_associated_data(kAccountId, kRoot, 8), blob_associated_data(kRoot, kRoot, 7),
                                 blob_associated_data(kAccountId, kAccountId, 7)}) {
      auto wrong_ad = read_back(other_ad);
      ASSERT_FALSE(wrong_ad.ok());
      EXPECT_EQ(format_sync_error(wrong_ad.error()), "crypto failure: decryption failed");
    }
  }
}

TEST_F(BlobFiles, PyNaClReadsAVersionTwoBlobOnItsOwn) {
  // Just past the version 1 limit, which forces the segmented format.
  const std::string text = content(kBlobV1MaxPlain + 300);
  put(plain, text);
  ASSERT_TRUE(write_blob_file(plain, key, ad, blob).ok());
  ASSERT_EQ(slurp(blob)[0], '\x02');
  const auto run = crypto::testing::run_program(
      {PYTHON3_PROGRAM, VELLUMLY_SYNC_TESTS_DIR "/blob_oracle.py", blob.string(), crypto::to_hex(key),
       crypto::to_hex(ad), back.string()});
  EXPECT_EQ(run.out, "ok\n");
  // The script writes what it decrypted to back, so its output is compared as well as its verdict.
  EXPECT_TRUE(slurp(back) == text);
}

TEST_F(BlobFiles, TheCappedWriterRefusesThePieceThatCrossesTheCap) {
  const int fd = ::open(blob.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  SizeCappedWriter w(fd, 10);
  EXPECT_TRUE(w.write_all("123456").ok());
  // 6 + 4 bytes reach the cap of 10 exactly, which is still allowed.
  EXPECT_TRUE(w.write_all("7890").ok());
  auto over = w.write_all("x");
  ::close(fd);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(format_sync_error(over.error()), "io failure: blob exceeds authenticated size cap");
  // Nothing of the refused piece may reach the file.
  EXPECT_EQ(slurp(blob), "1234567890");
}

TEST(Walker, EntryRules) {
  TempDir dir;
  const fs::path root = dir.path() / "Work";
  const std::string r = uuid_text(kRoot) + "/";
  // Of the hidden names, the folders .study and .tasks directly under the root are walked, but not
  // a hidden file inside them, a .study further down or a file called .study.md.
  put(root / "a.md", "a");
  put(root / "notes\\b.md", "backslash");
  put(root / "C:x.md", "drive");
  put(root / "sub" / "c.md", "c");
  put(root / ".study" / "deck.json", "deck");
  put(root / ".study" / ".hidden", "no");
  put(root / ".tasks" / "t.json", "t");
  put(root / ".git" / "config", "no");
  put(root / ".study.md", "no");
  put(root / "sub" / ".study" / "x.json", "no");
  put(root / ".vellumly-root", "marker");
  put(root / ".vellumly-place-1234", "temp");
  put(root / "Nested" / "inner.md", "excluded");
  // Shares its first letters with the excluded folder, so exclusion has to compare whole path
  // components and not a string prefix.
  put(root / "Nested2" / "beside.md", "walked");
  put(root / "empty.md", "");
  fs::create_directories(root / "empty-folder");
  put(root / std::string("bad\xff.md"), "invalid utf-8");
  put(dir.path() / "outside.md", "outside");
  fs::create_symlink(dir.path() / "outside.md", root / "link.md");
  // Points at the folder that contains the root, so a walker that followed links would come back
  // to where it started.
  fs::create_directory_symlink(dir.path(), root / "linkdir");
  // 9.9 seconds, listed below as 9: the fraction is cut off, not rounded.
  const struct timespec times[2] = {{9, 900'000'000}, {9, 900'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "a.md").c_str(), times, 0), 0);

  LocalListing listing;
  WalkAlerts alerts;
  ASSERT_TRUE(walk_root(root, kRoot, listing, {root / "Nested"}, &alerts).ok());
  std::vector<std::string> paths;
  for (const auto& [p, f] : listing) paths.push_back(p);
  // The exact list also proves the absences. The order is by byte value, which puts the dot before
  // capitals and capitals before small letters.
  EXPECT_EQ(paths, (std::vector<std::string>{r + ".study/deck.json", r + ".tasks/t.json", r + "Nested2/beside.md",
                                             r + "a.md", r + "empty.md", r + "sub/c.md"}));
  EXPECT_EQ(listing.at(r + "a.md").mtime, 9u);
  EXPECT_EQ(listing.at(r + "a.md").size, 1u);
  EXPECT_EQ(listing.at(r + "empty.md").size, 0u);
  EXPECT_EQ(listing.at(r + "a.md").sha, crypto::blake3_256(crypto::as_bytes("a")));
  // Just two of the skipped files raise an alert; hidden files, links and the name that is not
  // valid UTF-8 are left out silently.
  EXPECT_EQ(alerts, (std::vector<std::string>{"'C:x.md' has a name other devices cannot use; not synced",
                                              "'notes\\b.md' has a name other devices cannot use; not synced"}));

  fs::create_directories(root / "locked");
  fs::permissions(root / "locked", fs::perms::none);
  if (::access((root / "locked").c_str(), R_OK) != 0) {  // not when tests run as root
    LocalListing again;
    auto failed = walk_root(root, kRoot, again, {});
    // A folder that cannot be read fails the whole walk. With a partial listing, the files inside
    // it would be missing and change detection would report them as deleted.
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, SyncErrorKind::Io);
  }
  // Gives access back so that the folder can be listed again when the temporary tree is cleaned
  // up.
  fs::permissions(root / "locked", fs::perms::owner_all);
}

TEST(PushDetection, TheChangeList) {
  // Stands in for a content hash: the same letter means the same content.
  auto sha = [](char c) {
    Hash32 h{};
    h.fill(static_cast<std::uint8_t>(c));
    return h;
  };
  auto local = [&](std::map<std::string, char> files) {
    LocalListing out;
    for (const auto& [p, c] : files) out[p] = LocalFile{sha(c), 1, 1};
    return out;
  };
  using K = PushChange::Kind;
  struct Case {
    const char* what;
    LocalListing local;
    // What the index last knew: path to content hash.
    std::map<std::string, Hash32> indexed;
    std::vector<PushChange> changes;
  };
  // A rename needs a path that is gone and a new path with the same hash. If two deleted files
  // match, the source is ambiguous and the new file counts as added. If the old path still exists,
  // as with a copy, there is nothing to rename from. Deletions come last whatever their names: r/z
  // is listed before r/a.
  const std::vector<Case> cases = {
      {"unchanged content, whatever the time", local({{"r/a", 'a'}}), {{"r/a", sha('a')}}, {}},
      {"modified", local({{"r/a", 'b'}}), {{"r/a", sha('a')}}, {{K::Modified, "r/a", ""}}},
      {"moved unchanged", local({{"r/new/a", 'a'}}), {{"r/a", sha('a')}}, {{K::Renamed, "r/new/a", "r/a"}}},
      {"two new files like one deleted: the first is the rename",
       local({{"r/x", 'a'}, {"r/y", 'a'}}),
       {{"r/a", sha('a')}},
       {{K::Renamed, "r/x", "r/a"}, {K::Added, "r/y", ""}}},
      {"one new file like two deleted: added, both deleted",
       local({{"r/x", 'a'}}),
       {{"r/a", sha('a')}, {"r/b", sha('a')}},
       {{K::Added, "r/x", ""}, {K::Deleted, "r/a", ""}, {K::Deleted, "r/b", ""}}},
      {"a copy is an addition", local({{"r/a", 'a'}, {"r/b", 'a'}}), {{"r/a", sha('a')}}, {{K::Added, "r/b", ""}}},
      {"deleted after the others", local({{"r/z", 'z'}}), {{"r/a", sha('a')}},
       {{K::Added, "r/z", ""}, {K::Deleted, "r/a", ""}}},
  };
  for (const auto& k : cases) EXPECT_EQ(detect_changes(k.local, k.indexed), k.changes) << k.what;
}

}  // namespace
}  // namespace vellumly::vault
