// Ledger entries: the manifest byte for byte, the entry hash against b3sum, strict signatures.
#include <gtest/gtest.h>

#include <fstream>

#include "support.hpp"
#include "crypto/primitives.hpp"
#include "vault/entry.hpp"
#include "vault/errors.hpp"

namespace vellumly::vault {
namespace {

using crypto::testing::from_hex;
using crypto::testing::run_program;
using crypto::testing::TempDir;

// Pins the bytes that a ledger entry is signed and hashed over, and the conditions under which its
// signature is accepted. The signing tests start from the fixed entry built by golden_entry, let
// sign_entry fill in the chain hashes and the signature, and then check the fields, the hash or
// the verification. Expected values come from outside the code under test: a hex literal for the
// manifest and the b3sum program for the hash. The last test stands apart and fixes the wording of
// sync errors.
Uuid seq_id(std::uint8_t first) {
  Uuid id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

// Gives the fields distinct values, so two fields swapped in the manifest would show up in the
// hex. The tombstone and the signature keep their defaults. Changing a value here means changing
// the hex literal in the manifest test too.
WireEntry golden_entry() {
  WireEntry e;
  e.file_id = seq_id(0x01);
  e.path_ct = {0xaa, 0xbb, 0xcc};
  e.size = 1234;
  e.client_mtime = 1'700'000'000;
  e.version = 3;
  e.parent_version = 2;
  e.device_id = seq_id(0x21);
  e.blob_ref = "blob";
  e.wrapped_ck = {0x01, 0x02};
  e.prev_entry_hash.fill(0x11);
  e.last_seen_head.fill(0x22);
  e.op_id = seq_id(0x41);
  return e;
}

std::string b3sum_of(const crypto::Bytes& bytes) {
  TempDir dir;
  const auto file = dir.path() / "input";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // b3sum opens the file. A named stream could still hold unwritten bytes at that point.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
  auto run = run_program({B3SUM_PROGRAM, "--no-names", file.string()});
  EXPECT_EQ(run.status, 0);
  // A BLAKE3 digest of 32 bytes prints as 64 hex digits; the cut drops the newline after them. If
  // the program printed nothing, the result is an empty string and the caller's comparison fails.
  return run.out.substr(0, 64);
}

TEST(LedgerEntry, ManifestIsLabelThenLengthPrefixedFields) {
  const auto manifest = canonical_manifest(golden_entry());
  // Lengths are 4-byte little-endian and integers are 8-byte little-endian. The size 1234 is
  // 0x04d2, so it appears as 08000000 followed by d204 and six zero bytes. Fixed-width fields,
  // even the one-byte tombstone, carry a length as well.
  EXPECT_EQ(crypto::to_hex(manifest),
            "76656c6c756d6c792f6d616e69666573742f7631"  // the label, no prefix
            "10000000" "0102030405060708090a0b0c0d0e0f10"
            "03000000" "aabbcc"
            "08000000" "d204000000000000"
            "08000000" "00f1536500000000"
            "08000000" "0300000000000000"
            "08000000" "0200000000000000"
            "10000000" "2122232425262728292a2b2c2d2e2f30"
            "01000000" "00"
            "04000000" "626c6f62"
            "02000000" "0102"
            "20000000" "1111111111111111111111111111111111111111111111111111111111111111"
            "20000000" "2222222222222222222222222222222222222222222222222222222222222222"
            "10000000" "4142434445464748494a4b4c4d4e4f50");
}

TEST(LedgerEntry, EntryHashIsB3sumOfManifestAndSignature) {
  auto entry = golden_entry();
  const auto key = crypto::SigningKey::from_seed(crypto::testing::key_of(7));
  sign_entry(entry, entry.prev_entry_hash, key);
  // The manifest has to be taken after signing, because sign_entry overwrites last_seen_head: it
  // goes from 0x22 bytes to the 0x11 bytes of the head passed in.
  auto input = canonical_manifest(entry);
  input.insert(input.end(), entry.entry_sig.begin(), entry.entry_sig.end());
  EXPECT_EQ(crypto::to_hex(entry_hash(entry)), b3sum_of(input));

  // Without a signature the hash is that of the manifest alone; the manifest never sees it.
  const auto manifest = canonical_manifest(entry);
  entry.entry_sig.clear();
  EXPECT_EQ(canonical_manifest(entry), manifest);
  EXPECT_EQ(crypto::to_hex(entry_hash(entry)), b3sum_of(manifest));
}

TEST(LedgerEntry, ManifestEdgeCases) {
  WireEntry empty;
  const auto m = canonical_manifest(empty);
  // The label takes 20 bytes and the 13 length prefixes take 52. The fixed-width fields add 145:
  // three ids of 16, four integers of 8, one tombstone byte and two hashes of 32. The three
  // variable fields are empty, which gives 217.
  ASSERT_EQ(m.size(), 217u);

  auto tomb = empty;
  tomb.tombstone = true;
  const auto t = canonical_manifest(tomb);
  std::size_t differing = 0;
  // Counting differences shows that the flag changes its own byte and leaves the lengths and the
  // other fields alone.
  for (std::size_t i = 0; i < m.size(); ++i) differing += m[i] != t[i];
  EXPECT_EQ(differing, 1u);

  // The same three bytes split two and one, then one and two.
  WireEntry a, b;
  a.blob_ref = "xy";
  a.wrapped_ck = {'z'};
  b.blob_ref = "x";
  b.wrapped_ck = {'y', 'z'};
  // Without prefixes both entries would contribute the same run "xyz". With them, the first has
  // length 2, "xy", length 1, "z", and the second has length 1, "x", length 2, "yz".
  EXPECT_NE(canonical_manifest(a), canonical_manifest(b));
  EXPECT_NE(entry_hash(a), entry_hash(b));

  auto signed_a = a;
  // These 64 bytes are no real signature. Neither the manifest nor the hash verifies it, so any
  // filler works here.
  signed_a.entry_sig.assign(64, 1);
  auto other_sig = signed_a;
  other_sig.entry_sig[63] = 2;
  EXPECT_EQ(canonical_manifest(signed_a), canonical_manifest(other_sig));
  EXPECT_NE(entry_hash(signed_a), entry_hash(other_sig));
}

TEST(LedgerEntry, SigningSetsBothChainFields) {
  auto entry = golden_entry();
  Hash32 head{};
  head.fill(0x5c);
  sign_entry(entry, head, crypto::SigningKey::from_seed(crypto::testing::key_of(3)));
  // The entry started with 0x11 and 0x22 in these two fields, so equality with 0x5c bytes proves
  // that both were overwritten.
  EXPECT_EQ(entry.prev_entry_hash, head);
  EXPECT_EQ(entry.last_seen_head, head);
  EXPECT_EQ(entry.entry_sig.size(), 64u);
}

TEST(LedgerEntry, VerificationIsStrict) {
  const auto key = crypto::SigningKey::from_seed(crypto::testing::key_of(9));
  WireEntry good = golden_entry();
  sign_entry(good, good.prev_entry_hash, key);
  // Without this baseline the refusals below would prove nothing, since an entry that was bad from
  // the start would be refused too.
  ASSERT_TRUE(verify_entry(good, key.verifying_key));

  // The group order L, little-endian: S + L is the same scalar in a non-canonical form.
  const auto order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // The identity point: a small-order R, and a small-order public key.
  std::array<std::uint8_t, 32> identity{};
  // A point is encoded as its y coordinate, little-endian, with the sign of x in the top bit. The
  // identity has x = 0 and y = 1, hence a single 1 in the first byte.
  identity[0] = 1;

  struct Case {
    const char* name;
    // Receives the entry and the key, so a case can spoil either one.
    std::function<void(WireEntry&, std::array<std::uint8_t, 32>&)> spoil;
  };
  const std::vector<Case> cases = {
      {"63-byte signature", [](WireEntry& e, auto&) { e.entry_sig.pop_back(); }},
      {"65-byte signature", [](WireEntry& e, auto&) { e.entry_sig.push_back(0); }},
      {"empty signature", [](WireEntry& e, auto&) { e.entry_sig.clear(); }},
      {"a manifest byte changed", [](WireEntry& e, auto&) { e.size += 1; }},
      {"tombstone flipped", [](WireEntry& e, auto&) { e.tombstone = true; }},
      {"small-order R",
       [&](WireEntry& e, auto&) { std::copy(identity.begin(), identity.end(), e.entry_sig.begin()); }},
      {"small-order key", [&](WireEntry&, auto& k) { k = identity; }},
      {"non-canonical S",
       [&](WireEntry& e, auto&) {
         unsigned carry = 0;
         // Adds L to S in place, lowest byte first; S is the second half of the signature. If its
         // first byte were 0x20, then 0x20 + 0xed = 0x10d would store 0x0d and carry 1. S is below
         // L and L is below 2^253, so the sum fits in 32 bytes and no carry is lost.
         for (std::size_t i = 0; i < 32; ++i) {
           const unsigned sum = e.entry_sig[32 + i] + order[i] + carry;
           e.entry_sig[32 + i] = static_cast<std::uint8_t>(sum);
           carry = sum >> 8;
         }
       }},
  };
  for (const auto& c : cases) {
    // Each case spoils a fresh copy of the entry and the key, so a refusal comes from that one
    // change.
    WireEntry e = good;
    auto vk = key.verifying_key;
    c.spoil(e, vk);
    EXPECT_FALSE(verify_entry(e, vk)) << c.name;
  }
}

TEST(SyncErrors, DisplayTexts) {
  using K = SyncErrorKind;
  struct Case {
    SyncError error;
    std::string text;
  };
  // An empty detail still leaves the prefix with its trailing colon and space. The retry delay and
  // the minimum version are not part of the text: the forms with and without them read the same.
  const std::vector<Case> cases = {
      {SyncError(K::LedgerRegression),
       "ledger regression detected: served history does not extend the persisted head"},
      {SyncError(K::LedgerFork), "ledger fork detected"},
      {SyncError(K::QuotaExceeded), "server quota exceeded"},
      {SyncError(K::FileTooLarge), "file exceeds the per-file size cap"},
      {SyncError(K::CommitConflict), "commit conflict"},
      {SyncError::transport("x: status code 500", 500), "transport failure: x: status code 500"},
      {SyncError::transport(""), "transport failure: "},
      {SyncError::rate_limited(120), "rate limited by server"},
      {SyncError::rate_limited(std::nullopt), "rate limited by server"},
      {SyncError::upgrade_required("2.0.0"), "client below the server's minimum supported version"},
      {SyncError::upgrade_required(std::nullopt), "client below the server's minimum supported version"},
      {SyncError(K::VaultLayoutMismatch), "account has a device on a different vault layout"},
      {SyncError(K::RootNotHydrated), "root not hydrated on this device; cannot reclaim its cloud storage"},
      {SyncError(K::KdfDowngrade), "kdf parameter downgrade rejected"},
      {SyncError(K::Interrupted), "sync interrupted"},
      {SyncError::journal("marker: bad"), "journal corrupt: marker: bad"},
      {SyncError::journal(""), "journal corrupt: "},
      {SyncError::from_crypto(crypto::CryptoError::SignatureInvalid), "crypto failure: signature invalid"},
      {SyncError::from_crypto(crypto::CryptoError::HashChainBroken), "crypto failure: hash chain broken"},
      {SyncError::io_error(std::make_error_code(std::errc::no_such_file_or_directory)),
       "io failure: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_sync_error(c.error), c.text);
    // A new stream per case keeps earlier texts out of the comparison. Both the function and the
    // stream operator must give the same wording.
    std::ostringstream out;
    out << c.error;
    EXPECT_EQ(out.str(), c.text);
  }
}

}  // namespace
}  // namespace vellumly::vault
