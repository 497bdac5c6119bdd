// The key file's wrap and its reading rules, and what start-up makes of the files it finds.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "sync/client_fixture.hpp"
#include "sync/key_file.hpp"
#include "account/base64.hpp"
#include "crypto/primitives.hpp"
#include "crypto/session_store.hpp"

namespace vellumly::sync {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::ClientFixture;

// Fills the whole key with one byte value, so a test can name a key by a small number. Two keys
// match exactly when their fill values match, which is how the tests below choose between an
// opening that works and one that fails.
crypto::SecretKey key_of(std::uint8_t fill) {
  crypto::SecretKey k;
  for (auto& b : k.span()) b = fill;
  return k;
}

// Gives the wrapper a secret the test knows in place of the one from the keyring. The fill value
// is captured by copy, so the returned source stays usable after this call ends and answers the
// same on each call.
SecretSource fixed(std::uint8_t fill) {
  return [fill]() -> Outcome<crypto::SecretKey> { return key_of(fill); };
}

// Builds the plaintext record by hand, so a test can bend one part of it and leave the rest valid.
// An empty kek_b64 stands for key_of(7), so an empty kek text cannot be asked for here. The text
// starts with its brace at index 0, which lets callers put a member first with insert(1, ...).
std::string kek_json(std::string_view kek_b64 = {}, unsigned schema = 2) {
  const std::string kek = kek_b64.empty() ? account::base64_encode(key_of(7)) : std::string(kek_b64);
  return R"({"schema":)" + std::to_string(schema) + R"(,"email":"a@example.com","kek":")" + kek +
         R"(","kdf":{"m_kib":65536,"t":3,"p":4,"salt":"AAAAAAAAAAAAAAAAAAAAAA=="},"sealed_bundle":"AQID"})";
}

// Writes the bytes as they are, without going through save_kek_file, so that blobs the program
// itself would not produce can be placed on disk.
void write_blob(const fs::path& path, const crypto::Bytes& blob) {
  vellumly::testing::write_file(path, std::string(crypto::as_text(blob)));
}

// The default secret 1 is the one ReadingRulesOfTheUnwrappedRecord starts the client with, so a
// blob made without a second argument opens there. The outcome is dereferenced unchecked: the
// fixed source cannot fail.
crypto::Bytes wrapped(std::string_view json, std::uint8_t secret = 1) {
  return *KeyringWrapper(fixed(secret)).wrap(crypto::as_bytes(json));
}

TEST(KeyFile, ReadingRulesOfTheUnwrappedRecord) {
  // One byte short of a whole key, yet valid base64, so the refusal comes from the length and not
  // from the decoding.
  const std::string b31 = account::base64_encode(crypto::Bytes(31, 7));
  struct Case {
    std::string name;
    crypto::Bytes blob;
    std::string expected;  // "" for success
  };
  // A wrap adds 24 bytes of nonce and 16 of tag. So 39 bytes cannot hold one, while 40 hold a
  // valid wrap of nothing, which opens and then fails in the JSON reader. An unknown member is
  // accepted, and so is an array with the fields by position, but a repeated field is refused even
  // when both values are the same.
  const std::vector<Case> cases = {
      {"39 bytes", crypto::Bytes(39, 0), "keyring_blob_malformed"},
      {"40 bytes: an empty plaintext", wrapped(""), "EOF while parsing a value at line 1 column 0"},
      {"schema 1", wrapped(kek_json({}, 1)), "unknown kek schema 1"},
      {"schema 3", wrapped(kek_json({}, 3)), "unknown kek schema 3"},
      {"31-byte kek", wrapped(kek_json(b31)), "secrets_corrupt"},
      {"extra key", wrapped(kek_json().insert(1, R"("note":"x",)")), ""},
      {"array form",
       wrapped(R"([2,"a@example.com",")" + account::base64_encode(key_of(7)) +
               R"(",[65536,3,4,"AAAAAAAAAAAAAAAAAAAAAA=="],"AQID"])"),
       ""},
      {"duplicate key", wrapped(kek_json().insert(1, R"("schema":2,)")), "duplicate field `schema`"},
      {"another secret", wrapped(kek_json(), 2), "keyring_aead_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientFixture f(false);
    ASSERT_TRUE(f.keyring_ready());
    // The file has to be in place before start, and start before the unlock, because the unlock
    // goes through the manager. Starting with fixed(1) leaves "another secret", wrapped under 2,
    // as the one case where the opening itself fails.
    write_blob(f.data() / "sync-kek.bin", c.blob);
    f.start(fixed(1));
    const auto result = unlock_kek_file(*f.manager);
    if (c.expected.empty()) {
      ASSERT_TRUE(result) << result.error();
      // The key file opened but there is no session file beside it, so the account is known and
      // still has to sign in again.
      EXPECT_EQ(f.stage(), "session_expired");
      EXPECT_EQ(f.ok("sync_state")["email"], "a@example.com");
    } else {
      ASSERT_FALSE(result);
      // The expected text is looked for anywhere in the error, so a case names just the part that
      // tells it from the others. A file that cannot be read must stay on disk: it may hold the
      // sole local copy of the key.
      EXPECT_NE(result.error().find(c.expected), std::string::npos) << result.error();
      EXPECT_TRUE(fs::exists(f.data() / "sync-kek.bin"));
    }
  }
}

TEST(KeyFile, TheWrapIsBoundToItsAssociatedDataAndFreshNonce) {
  KeyringWrapper w(fixed(3));
  const auto a = *w.wrap(crypto::as_bytes("same"));
  const auto b = *w.wrap(crypto::as_bytes("same"));
  // 24 bytes of nonce, 4 of text and 16 of tag make 44. The size is asserted before the first 24
  // bytes are copied out below, so the copy cannot run past the end.
  ASSERT_EQ(a.size(), 44u);
  // Same secret and same text, so the difference comes from the nonce. XChaCha20-Poly1305 loses
  // its protection when a nonce is used twice under one key.
  EXPECT_NE(a, b);
  std::array<std::uint8_t, 24> nonce;
  std::copy_n(a.begin(), 24, nonce.begin());
  // Opened by hand with the fixed associated data, as another version of the program would.
  auto plain = crypto::xchacha_open(key_of(3), nonce, crypto::ByteView(a).subspan(24),
                                    crypto::as_bytes("yqmnkkhx/riepeub-clvo/x0"));
  // The associated data is not stored in the blob, yet opening needs the same bytes again. If the
  // wrapper's text were changed, this open would fail, and so would the reading of key files
  // written before the change.
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->text(), "same");
}

TEST(KeyFile, WrittenFilesArePrivateAndLeaveNoTemporaryFile) {
  vellumly::testing::TempHome home;
  fs::create_directories(home.root() / "d");
  const auto target = home.root() / "d" / "sync-kek.bin";
  ::umask(0);
  // With the mask at 0 the system takes no permission bits away, so the 0600 checked below has to
  // come from the write itself. Under the usual 022 a file asked for with 0666 would become 0644,
  // and part of a mistake would be hidden. The mask belongs to the process, hence the 022 set
  // right after.
  ASSERT_TRUE(write_private_file(target, "x"));
  ::umask(022);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Reads the folder anew at each call, so it can be used before and after the failing write.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home.root() / "d")) out.push_back(e.path().filename().string());
    return out;
  };
  EXPECT_EQ(names(), std::vector<std::string>{"sync-kek.bin"});
  // A target the new file cannot replace: the system's text, the folder as it was.
  const auto blocked = home.root() / "d" / "blocked.bin";
  // A rename cannot put a file over a folder. Linux reports that as EISDIR, number 21, which is
  // the number looked for in the text below.
  fs::create_directories(blocked / "inside");
  auto failed = write_private_file(blocked, "y");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("(os error 21)"), std::string::npos) << failed.error();
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  // The two names are sync-kek.bin from the first write and the blocking folder. A third would be
  // what the failed write left behind.
  EXPECT_EQ(names().size(), 2u) << "a temporary file was left";
}

// ---- Start-up -----------------------------------------------------------------------------

struct Files {
  bool kek = false;
  bool session = false;
};

TEST(StartUp, TheStageFollowsTheFilesFound) {
  struct Case {
    std::string name;
    Files files;
    std::string stage;
    bool kek_kept, session_kept, accounts_kept;
  };
  // The key file decides. Without it a session cannot be opened, so the session file and the
  // account folders are cleared away. With it alone the account data stays for the next sign-in,
  // and both files together restore the signed-in state.
  const std::vector<Case> cases = {
      {"no files", {}, "signed_out", false, false, false},
      {"key file only", {true, false}, "session_expired", true, false, true},
      {"session only", {false, true}, "signed_out", false, false, false},
      {"both", {true, true}, "signed_in", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientFixture f(false);
    ASSERT_TRUE(f.keyring_ready());
    // This first start provides the manager whose keyring wraps the key file below. The files are
    // laid down afterwards, and it is the restart that has to find them.
    f.start();
    const auto account_dir = f.data() / "sync-state" / "accounts" / "x";
    fs::create_directories(account_dir);
    if (c.files.kek) {
      ASSERT_TRUE(save_kek_file(*f.manager->keyring, f.data() / "sync-kek.bin", *parse_kek_file(kek_json())));
    }
    if (c.files.session) {
      // Sealed with key_of(7), the same key kek_json puts in the key file. With another key
      // start-up would drop the session, and the "both" case would end as session_expired.
      ASSERT_TRUE(crypto::session_store_save(f.data() / "sync-session.bin", key_of(7),
                                             {2, "00010203-0405-0607-0809-0a0b0c0d0e0f", "d", "s", "r"}));
    }
    f.restart();
    EXPECT_EQ(f.stage(), c.stage);
    EXPECT_EQ(fs::exists(f.data() / "sync-kek.bin"), c.kek_kept);
    EXPECT_EQ(fs::exists(f.data() / "sync-session.bin"), c.session_kept);
    EXPECT_EQ(fs::exists(account_dir), c.accounts_kept);
    // Holding keys depends on the key file being there and not on the stage: "key file only"
    // reports true here although its e-mail is still null.
    EXPECT_EQ(f.ok("sync_state")["holdsKeys"], c.files.kek);
    // The status shows the key file's e-mail only once it was read.
    EXPECT_EQ(f.ok("sync_state")["email"].is_null(), c.stage != "signed_in");
  }
}

TEST(StartUp, KeysThatCannotBeOpenedLeaveTheFilesAndSayWhy) {
  ClientFixture f(false);
  ASSERT_TRUE(f.keyring_ready());
  // Files made under another wrap secret and, for the session, another key.
  write_blob(f.data() / "sync-kek.bin", wrapped(kek_json(), 9));
  // The key file made later in this test holds key_of(7), so this session, sealed under 8, cannot
  // be opened even when the key file can.
  ASSERT_TRUE(crypto::session_store_save(f.data() / "sync-session.bin", key_of(8), {2, "00010203-0405-0607-0809-0a0b0c0d0e0f", "d", "s", "r"}));
  // A credential store that refuses access (a locked collection): locked, nothing removed.
  f.start([]() -> Outcome<crypto::SecretKey> { return std::string("auth_required"); });
  EXPECT_EQ(f.stage(), "locked");
  // The source's own error text reaches the caller unchanged, which lets a store that refuses
  // access be told from a wrong secret, reported as keyring_aead_failed further down.
  EXPECT_EQ(f.err("sync_unlock"), "auth_required");
  EXPECT_TRUE(fs::exists(f.data() / "sync-kek.bin"));
  EXPECT_TRUE(fs::exists(f.data() / "sync-session.bin"));
  // The real keyring holds another secret: the key file is kept.
  f.restart();
  EXPECT_EQ(f.stage(), "locked");
  EXPECT_EQ(f.err("sync_unlock"), "keyring_aead_failed");
  EXPECT_TRUE(fs::exists(f.data() / "sync-kek.bin"));
  // A key file under the keyring's secret with a session sealed under another key: the session
  // goes, the e-mail of the key file stays.
  ASSERT_TRUE(save_kek_file(*f.manager->keyring, f.data() / "sync-kek.bin", *parse_kek_file(kek_json())));
  f.restart();
  // Unlike "key file only" in the test before, the key file had to be read here to try the
  // session, so its e-mail is known at this stage.
  EXPECT_EQ(f.stage(), "session_expired");
  EXPECT_EQ(f.ok("sync_state")["email"], "a@example.com");
  EXPECT_FALSE(fs::exists(f.data() / "sync-session.bin"));
}

TEST(StartUp, AFreshInstallationReportsTheWholeStatusInOrder) {
  ClientFixture f(false);
  f.start();
  const Json status = f.ok("sync_state");
  std::vector<std::string> keys;
  // Collects the names in the order the object yields them. The comparison below therefore fixes
  // the order as well as the set, and a field added to the status has to be added there at the
  // same place.
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"stage", "email", "syncRunning", "lastOutcome", "baseUrl", "upgradeRequired",
                                            "debugBaseOverride", "deviceNameDefault", "holdsKeys"}));
  EXPECT_EQ(status["stage"], "signed_out");
  EXPECT_EQ(status["deviceNameDefault"], default_device_name());
  EXPECT_EQ(f.err("sync_set_base", {{"url", "https://example.com"}}), "debug_only");
  // With no account on the device there is nothing to authenticate, and the command answers null
  // where a locked account gives an error.
  EXPECT_TRUE(f.ok("sync_authenticate").is_null());
  EXPECT_EQ(vault::uuid_text(vault::Uuid{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}), "00010203-0405-0607-0809-0a0b0c0d0e0f");
}

// Locks the process's private keyring for good, so it comes last: ctest runs every test in a
// process of its own.
TEST(StartUp, ALockedKeyringLeavesTheAccountLockedAndNeverMakesANewSecret) {
  ClientFixture f(false);
  ASSERT_TRUE(f.keyring_ready());
  f.start();
  // Both files are made while the keyring still opens. After the lock below the wrap secret could
  // no longer be read to write them.
  ASSERT_TRUE(save_kek_file(*f.manager->keyring, f.data() / "sync-kek.bin", *parse_kek_file(kek_json())));
  ASSERT_TRUE(crypto::session_store_save(f.data() / "sync-session.bin", key_of(7),
                                         {2, "00010203-0405-0607-0809-0a0b0c0d0e0f", "d", "s", "r"}));
  // Waiting for the reply means the lock request has been answered before the restart, and the
  // timeout keeps a silent service from hanging the test. The exit status is asserted because a
  // keyring that stayed open would make the checks below meaningless.
  ASSERT_EQ(std::system("timeout 10 dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                        "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/aliases/default "
                        ">/dev/null 2>&1"), 0);
  f.restart();
  EXPECT_EQ(f.stage(), "locked");
  EXPECT_EQ(f.err("sync_unlock"), "auth_required");
  // Signing out or starting over would discard files that open again once the keyring does, so
  // both commands report the refusal and both files stay.
  EXPECT_EQ(f.err("sync_authenticate"), "auth_required");
  EXPECT_TRUE(fs::exists(f.data() / "sync-kek.bin"));
  EXPECT_TRUE(fs::exists(f.data() / "sync-session.bin"));
  // The entry is still the one made before: a locked keyring never counts as an empty one.
  EXPECT_EQ(std::get<platform::KeyringError>(platform::credential_store()->read("sync-kek-wrap-secret")),
            platform::KeyringError::Unavailable);
}

}  // namespace
}  // namespace vellumly::sync
