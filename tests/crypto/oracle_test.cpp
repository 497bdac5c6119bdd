// The library held against independent implementations in the same run: b3sum for the key
// commitment, Debian's argon2 for the passphrase key, and PyNaCl reading what we seal and
// sealing what we read.
#include <gtest/gtest.h>

#include <fstream>

#include "support.hpp"
#include "crypto/keys.hpp"
#include "crypto/labels.hpp"
#include "crypto/primitives.hpp"
#include "crypto/sealed.hpp"

namespace vellumly::crypto {
namespace {

using testing::bytes_of;
using testing::from_hex;
using testing::key_of;
using testing::run_program;

// The oracle programs end their output with a newline, which would make an exact comparison with
// our hex fail. Only trailing newlines and spaces go; blanks inside the text stay.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The first argument names the oracle's command and labels a failure, so the list must not be
// empty. EXPECT is used because ASSERT needs a function returning void: a non-zero status fails
// the test, but the output is still returned.
std::string nacl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{PYTHON3_PROGRAM, NACL_ORACLE};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = run_program(argv);
  EXPECT_EQ(run.status, 0) << args[0];
  return trimmed(run.out);
}

TEST(CryptoOracle, KeyCommitmentIsKeyedBlake3AsB3sumComputesIt) {
  testing::TempDir dir;
  const auto label_file = dir.path() / "label";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before b3sum reads it.
  std::ofstream(label_file) << kCommitmentLabel;
  for (std::uint8_t fill : {0x00, 0x5a, 0xff}) {
    const auto key = key_of(fill);
    // With --keyed, b3sum takes the key as 32 raw bytes on standard input, so the message, here
    // the label, has to come from a file. --no-names leaves only the hex to compare.
    auto run = run_program({B3SUM_PROGRAM, "--keyed", "--no-names", label_file.string()},
                           as_text(ByteView(key)));
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(trimmed(run.out), to_hex(key_commitment(key)));
  }
}

TEST(CryptoOracle, DeriveKekMatchesDebianArgon2) {
  struct Case {
    std::string passphrase, salt;
    Argon2Params params;
  };
  // The command line takes the salt as text, so the salts are printable.
  const Case cases[] = {
      {"correct horse battery staple", "printable-salt16", {32'768, 2, 1}},
      {"pässwörd with ünïcode", "another salt 16b", {32'768, 3, 4}},
  };
  for (const auto& c : cases) {
    // -k gives the memory in KiB, the unit of m_kib, -l 32 asks for a 32-byte key, and -r prints
    // just its hex. The passphrase goes in on standard input without a newline, since a newline
    // would be hashed too.
    auto run = run_program({ARGON2_PROGRAM, c.salt, "-id", "-k", std::to_string(c.params.m_kib), "-t",
                            std::to_string(c.params.t), "-p", std::to_string(c.params.p), "-l", "32", "-r"},
                           c.passphrase);
    ASSERT_EQ(run.status, 0);
    std::array<std::uint8_t, 16> salt;
    // The copy runs for the length of the text, so each salt in the table must be exactly 16
    // bytes.
    std::copy(c.salt.begin(), c.salt.end(), salt.begin());
    auto ours = derive_kek(bytes_of(c.passphrase), salt, c.params);
    ASSERT_TRUE(ours);
    EXPECT_EQ(to_hex(*ours), trimmed(run.out)) << c.passphrase;
  }
}

TEST(CryptoOracle, PyNaClOpensWhatWeSeal) {
  const auto key = key_of(0x42);
  const std::string key_hex = to_hex(key);
  const Bytes ad = bytes_of("associated");
  const Bytes plaintext = bytes_of("a sealed value");

  EXPECT_EQ(nacl({"open_v1", key_hex, to_hex(seal_v1(key, plaintext, ad)), to_hex(ad)}), to_hex(plaintext));
  // A failed opening is an answer, not a crash: the oracle prints ERROR and must still end with
  // status 0, or nacl would fail the test.
  EXPECT_EQ(nacl({"open_v1", key_hex, to_hex(seal_v1(key, plaintext, ad)), to_hex(bytes_of("other"))}), "ERROR");

  const std::string path = "Projekte/Zürich/notes.md";
  EXPECT_EQ(nacl({"open_path", key_hex, to_hex(*seal_path(key, path))}), to_hex(bytes_of(path)));

  const std::array<std::uint8_t, 16> account{1, 2, 3}, file{4, 5, 6};
  const auto content_key = key_of(0x99);
  // The identifiers are joined as account then file, 32 bytes in all. That order is part of the
  // format, because the joined bytes are the associated data of the wrapped key.
  Bytes ids(account.begin(), account.end());
  ids.insert(ids.end(), file.begin(), file.end());
  EXPECT_EQ(nacl({"open_v1", key_hex, to_hex(wrap_content_key(key, account, file, content_key)), to_hex(ids)}),
            to_hex(content_key));

  const Bytes blob = seal_committed_blob(content_key, plaintext, ad);
  EXPECT_EQ(nacl({"open_blob", to_hex(content_key), to_hex(blob), to_hex(ad)}), to_hex(plaintext));
}

TEST(CryptoOracle, WeOpenWhatPyNaClSeals) {
  const auto key = key_of(0x43);
  const std::string key_hex = to_hex(key);
  const Bytes ad = bytes_of("associated");

  const Bytes sealed = from_hex(nacl({"seal_v1", key_hex, to_hex(bytes_of("from python")), to_hex(ad)}));
  EXPECT_EQ(open_v1(key, sealed, ad)->text(), "from python");

  const std::string path = "a/b/ç.md";
  const Bytes path_ct = from_hex(nacl({"seal_path", key_hex, to_hex(bytes_of(path))}));
  // The path is 9 bytes, as ç takes two. With the 2-byte length that makes 11, padded to 64, and
  // the 41 bytes of sealing overhead give 105.
  EXPECT_EQ(path_ct.size(), 105u);
  EXPECT_EQ(*decrypt_path(path_ct, key), path);

  const std::array<std::uint8_t, 16> account{9}, file{8};
  const auto content_key = key_of(0x77);
  Bytes ids(account.begin(), account.end());
  ids.insert(ids.end(), file.begin(), file.end());
  // A wrapped content key is an ordinary version 1 value over the raw key, so the generic seal
  // command can produce one.
  const Bytes wrapped = from_hex(nacl({"seal_v1", key_hex, to_hex(content_key), to_hex(ids)}));
  auto unwrapped = unwrap_content_key(wrapped, key, account, file);
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(to_hex(*unwrapped), to_hex(content_key));

  // The commitment is handed to the oracle rather than computed by it, so this case checks the
  // layout and the encryption. The commitment's own value is checked against b3sum above.
  const Bytes blob = from_hex(nacl({"seal_blob", to_hex(content_key), to_hex(bytes_of("blob content")), to_hex(ad),
                                    to_hex(key_commitment(content_key))}));
  EXPECT_EQ(open_committed_blob(blob, content_key, ad)->text(), "blob content");
}

}  // namespace
}  // namespace vellumly::crypto
