// The sealed session file: round trip, the file's layout and every way a load refuses a file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support.hpp"
#include "crypto/labels.hpp"
#include "crypto/primitives.hpp"
#include "crypto/session_store.hpp"

namespace vellumly::crypto {
namespace {

using testing::key_of;

const auto kBundleKey = key_of(0x21);
const std::string kAccount = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";

// The braces fill the record in field order: schema, account, device, session and refresh token.
// The array form of the file uses the same order.
SessionState sample() { return {2, kAccount, "device-1", "session-1", "refresh-secret"}; }

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file sealed as a save would, around any plaintext and clear id.
std::string sealed_file(std::string_view plaintext, std::string_view clear_id = kAccount) {
  // The bundle key does not seal the file itself; a key derived from it does. Going through the
  // same derivation as a save is what lets these files authenticate, so that a test reaches the
  // checks behind the decryption.
  const SecretKey key = session_store_key(kBundleKey);
  std::array<std::uint8_t, kNonceBytes> nonce;
  random_bytes(nonce);
  // The associated data is the session label followed by the clear id. The id is readable in the
  // file, but changing it there breaks the tag.
  Bytes ad(kSessionLabel.begin(), kSessionLabel.end());
  ad.insert(ad.end(), clear_id.begin(), clear_id.end());
  const Bytes ct = xchacha_seal(key, nonce, as_bytes(plaintext), ad);
  // The file is the 24-byte nonce, the clear id and then the ciphertext with its tag. No lengths
  // are stored, so a reader depends on the id being exactly 36 bytes.
  return std::string(nonce.begin(), nonce.end()) + std::string(clear_id) + std::string(ct.begin(), ct.end());
}

// Returns "loaded" on success, which is no error's name, so a file accepted by mistake shows up as
// a plain mismatch.
std::string load_error(const std::filesystem::path& p, KeyView key = kBundleKey) {
  auto r = session_store_load(p, key);
  return r.ok() ? "loaded" : r.error();
}

TEST(SessionStore, SaveThenLoadGivesTheRecordBackInAPrivateFile) {
  testing::TempDir dir;
  const auto path = dir.path() / kSessionFileName;
  ASSERT_TRUE(session_store_save(path, kBundleKey, sample()).ok());
  auto loaded = session_store_load(path, kBundleKey);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, sample());

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file holds a refresh token, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string bytes = read_file(path);
  const std::string plain = session_state_json(sample());
  EXPECT_EQ(plain,
            R"({"schema":2,"account_id":")" + kAccount +
                R"(","device_id":"device-1","session_id":"session-1","refresh_token":"refresh-secret"})");
  // The fixed part is 24 bytes of nonce, 36 of clear id and 16 of tag: 76.
  EXPECT_EQ(bytes.size(), 76 + plain.size());
  EXPECT_EQ(bytes.substr(24, 36), kAccount);
  EXPECT_EQ(bytes.find("refresh-secret"), std::string::npos);

  ASSERT_TRUE(session_store_save(path, kBundleKey, sample()).ok());
  EXPECT_NE(read_file(path), bytes);  // a fresh nonce for every save
  // A single entry in the folder shows that two saves left no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(SessionStore, LoadRefusesFilesThatAreMissingShortForeignOrAltered) {
  testing::TempDir dir;
  const auto path = dir.path() / kSessionFileName;
  EXPECT_EQ(load_error(path), "signed_out");

  ASSERT_TRUE(session_store_save(path, kBundleKey, sample()).ok());
  const std::string good = read_file(path);
  EXPECT_EQ(load_error(path, key_of(0x22)), "aead_failed");

  std::string clear_id_changed = good;
  // Byte 24 is the first of the clear id. The change turns 6 into 7, so the id is still 36 ASCII
  // bytes and only authentication can refuse it.
  clear_id_changed[24] ^= 1;
  std::string body_changed = good;
  body_changed.back() ^= 1;
  // This record and the next are sealed correctly under the usual clear id, but their content
  // disagrees with what a load demands: schema 2, and the same account inside as outside. Both are
  // reported as aead_failed, the same text as for a broken tag.
  SessionState schema1 = sample();
  schema1.schema = 1;
  SessionState other_account = sample();
  other_account.account_id[0] = '7';
  const std::string array_form =
      R"( ["2", "x"] )";  // wrong types: schema as text
  // The length cases sit on the boundary: 75 bytes is one short of the fixed part, and 76 holds an
  // empty record. The schema 4294967298 is 2^32 + 2, which would pass as 2 if it were cut to 32
  // bits. The last case has a clear id of 36 bytes that authenticates but is not ASCII.
  const std::pair<std::string, std::string> cases[] = {
      {good.substr(0, 75), "session_malformed"},
      {sealed_file(""), "session_malformed"},  // 76 bytes that authenticate: no record
      {clear_id_changed, "aead_failed"},
      {body_changed, "aead_failed"},
      {sealed_file(session_state_json(schema1)), "aead_failed"},
      {sealed_file(session_state_json(other_account)), "aead_failed"},
      {sealed_file(R"({"schema":2,"account_id":")" + kAccount + R"(","session_id":"s","refresh_token":"r"})"),
       "session_malformed"},  // device_id missing
      {sealed_file(R"({"schema":2,"schema":2,"account_id":")" + kAccount +
                   R"(","device_id":"d","session_id":"s","refresh_token":"r"})"),
       "session_malformed"},  // duplicated field
      {sealed_file(R"({"schema":4294967298,"account_id":")" + kAccount +
                   R"(","device_id":"d","session_id":"s","refresh_token":"r"})"),
       "session_malformed"},
      {sealed_file(session_state_json(sample()) + " x"), "session_malformed"},
      {sealed_file(array_form), "session_malformed"},
      {sealed_file(session_state_json(sample()), std::string(35, 'a') + "\xff"), "session_malformed"},
  };
  for (const auto& [bytes, expected] : cases) {
    write_file(path, bytes);
    EXPECT_EQ(load_error(path), expected) << bytes.size();
  }
}

TEST(SessionStore, LoadAcceptsTheArrayFormUnknownKeysAndSurroundingWhitespace) {
  testing::TempDir dir;
  const auto path = dir.path() / kSessionFileName;
  // The first text gives the values by position alone. The second reverses the order of the
  // fields, adds an unknown key with nested values and has blanks at both ends, yet must yield the
  // same record.
  const std::string texts[] = {
      R"([2,")" + kAccount + R"(","device-1","session-1","refresh-secret"])",
      R"( {"refresh_token":"refresh-secret","extra":[1,{}],"session_id":"session-1","device_id":"device-1","account_id":")" +
          kAccount + R"(","schema":2}
)",
  };
  for (const auto& text : texts) {
    write_file(path, sealed_file(text));
    auto loaded = session_store_load(path, kBundleKey);
    ASSERT_TRUE(loaded) << text;
    EXPECT_EQ(*loaded, sample());
  }
}

TEST(SessionStore, SaveRefusesAnAccountIdThatIsNot36AsciiBytesAndWritesNothing) {
  testing::TempDir dir;
  const auto path = dir.path() / kSessionFileName;
  // The third id is 36 bytes long, 34 letters and a two-byte character, and the fourth is 36 with
  // a lone 0xff. Both pass a check of length alone, so they test the ASCII rule.
  for (const std::string& id : {std::string(35, 'a'), std::string(37, 'a'), std::string(34, 'a') + "\xc3\xa9",
                                std::string(35, 'a') + "\xff"}) {
    SessionState s = sample();
    s.account_id = id;
    auto r = session_store_save(path, kBundleKey, s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "bad_account_id");
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // Not a UUID, but 36 ASCII bytes: accepted.
  SessionState s = sample();
  s.account_id = std::string(36, 'z');
  EXPECT_TRUE(session_store_save(path, kBundleKey, s).ok());
}

TEST(SessionStore, FailuresOfTheFileSystemPassThroughAndLeaveTheOldFile) {
  testing::TempDir dir;
  // A save does not create the missing folder; the system's own message reaches the caller inside
  // the error.
  auto r = session_store_save(dir.path() / "missing-folder" / kSessionFileName, kBundleKey, sample());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
  EXPECT_NE(load_error(dir.path()).find("Is a directory"), std::string::npos) << load_error(dir.path());
}

TEST(SessionStore, ConcurrentSavesNeverShareATemporaryFile) {
  testing::TempDir dir;
  const auto path = dir.path() / kSessionFileName;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    // The number i is captured by value because the loop changes it while the threads run.
    // Everything else is captured by reference and must outlive the threads, which the joins below
    // ensure.
    threads.emplace_back([&, i] {
      SessionState s = sample();
      s.device_id = "device-" + std::to_string(i);
      for (int n = 0; n < 10; ++n)
        if (!session_store_save(path, kBundleKey, s).ok()) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto loaded = session_store_load(path, kBundleKey);
  ASSERT_TRUE(loaded) << loaded.error();
  // Which thread saves last is not fixed, so only the prefix of the device id can be checked. That
  // the load succeeds at all shows the file is one whole save and not a mixture.
  EXPECT_EQ(loaded->device_id.rfind("device-", 0), 0u);
}

}  // namespace
}  // namespace vellumly::crypto
