// The key vault through its store operations, once over the in-memory credential store and once
// over a real Secret Service (gnome-keyring on a private session bus).
#include "llm/keys.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/keyring.hpp"
#include "support/secret_service.hpp"
#include "support/temp_home.hpp"

namespace vellumly::llm {
namespace {

namespace fs = std::filesystem;
using platform::KeyringError;

enum class Backend { Memory, SecretService };

// Every TEST_P runs once per backend against the same expectations. The credential store is set
// for the whole process and the vault password is cached there too, so SetUp replaces both; the
// vault file itself lies in a new home for each test.
class VaultStore : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::SecretService) {
      service_ = std::make_unique<testing::PrivateSecretService>(home_.root() / "keyring");
      // A fatal failure in SetUp keeps the test body from running without a working service.
      ASSERT_TRUE(service_->ready());
      platform::set_credential_store(platform::make_secret_service_store());
    } else {
      platform::set_credential_store(platform::make_memory_credential_store());
    }
    // A password cached by an earlier test would otherwise be used with this test's new vault and
    // credential store.
    forget_vault_password_for_tests();
    folder_ = home_.app_data();
  }
  // Runs before the members are destroyed, so the store is taken out while its private service
  // still exists.
  void TearDown() override { platform::set_credential_store(nullptr); }

  // Folds the three outcomes into one value: a failure as "error: ...", no key as nullopt, else
  // the key. A new VaultKeyStore for each call means the answer cannot come from something the
  // test's own object holds.
  std::optional<std::string> lookup(std::string_view id) {
    auto r = VaultKeyStore(folder_).lookup_cloud_key(id);
    if (r.error) return "error: " + *r.error;
    if (!r.key) return std::nullopt;
    return r.key->str();
  }
  auto entry(std::string_view user) { return platform::credential_store()->read(std::string(user)); }
  // A read that fails for whatever reason counts as no entry, not just one that finds nothing.
  bool has_entry(std::string_view user) { return std::holds_alternative<std::string>(entry(user)); }
  fs::path vault() const { return folder_ / kVaultFile; }
  // Finds vaults that were set aside, by the start of their names; what follows the prefix is not
  // checked.
  std::vector<fs::path> aside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder_))
      if (e.path().filename().string().rfind("cloud-keys.stronghold.unreadable-", 0) == 0) out.push_back(e.path());
    return out;
  }

  testing::TempHome home_;
  // Declared after home_, so the service is gone before the folder it keeps its keyring in.
  std::unique_ptr<testing::PrivateSecretService> service_;
  fs::path folder_;
};

// The store and delete calls return an optional text, and nullopt means success. Ids are compared
// exactly, so "OpenAI" is unknown although "openai" is not.
TEST_P(VaultStore, StoresTrimmedKeysPerIdAndRefusesBlankKeysAndUnknownIds) {
  VaultKeyStore keys(folder_);
  EXPECT_EQ(keys.store_cloud_key("OpenAI", "k"), "unknown provider id: OpenAI");
  EXPECT_FALSE(keys.has_cloud_key("OpenAI"));
  EXPECT_EQ(lookup("OpenAI"), "error: unknown provider id: OpenAI");
  EXPECT_EQ(keys.delete_cloud_key("OpenAI"), "unknown provider id: OpenAI");
  // The blanks include a no-break space, so trimming has to know more than the ASCII ones. The
  // refusal comes before a vault or a password is made, as the next two checks show.
  EXPECT_EQ(keys.store_cloud_key("openai", " \n\t\u00a0"), kEmptyKey);
  EXPECT_FALSE(fs::exists(vault()));
  EXPECT_FALSE(has_entry(kVaultPasswordUser));

  EXPECT_EQ(keys.store_cloud_key("openai", "  sk-one\r\n"), std::nullopt);
  EXPECT_EQ(keys.store_cloud_key("brave-search", "brave"), std::nullopt);
  EXPECT_EQ(lookup("openai"), "sk-one");
  EXPECT_EQ(lookup("brave-search"), "brave");
  EXPECT_TRUE(keys.has_cloud_key("openai"));
  EXPECT_FALSE(keys.has_cloud_key("gemini"));
  // Readable and writable by the owner alone, with no other permission bit set.
  EXPECT_EQ(fs::status(vault()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The password was made by the first successful store; nothing in the test wrote it.
  auto password = entry(kVaultPasswordUser);
  ASSERT_TRUE(std::holds_alternative<std::string>(password));
  EXPECT_EQ(std::get<std::string>(password).size(), kVaultPasswordSize);

  EXPECT_EQ(keys.delete_cloud_key("openai"), std::nullopt);
  EXPECT_EQ(lookup("openai"), std::nullopt);
  EXPECT_EQ(lookup("brave-search"), "brave");
  // No stray temporary files beside the vault.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder_)) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_P(VaultStore, WithNothingStoredReadsCreateNothing) {
  VaultKeyStore keys(folder_);
  EXPECT_EQ(lookup("openai"), std::nullopt);
  // Deleting a key that was never stored succeeds, and it must not create a vault or a password
  // just to find that out.
  EXPECT_EQ(keys.delete_cloud_key("openai"), std::nullopt);
  EXPECT_FALSE(keys.has_cloud_key("openai"));
  EXPECT_FALSE(fs::exists(vault()));
  EXPECT_FALSE(has_entry(kVaultPasswordUser));
}

TEST_P(VaultStore, LegacyEntriesAreReadMovedIntoTheVaultAndDeleted) {
  auto store = platform::credential_store();
  // write returns an error or nothing, so false means that the entry was stored.
  ASSERT_FALSE(store->write("cloud-key-anthropic", " legacy-key "));
  VaultKeyStore keys(folder_);
  // Asking whether a key exists sees the legacy entry but moves nothing. Only the lookup below
  // creates the vault and removes the entry.
  EXPECT_TRUE(keys.has_cloud_key("anthropic"));
  EXPECT_FALSE(fs::exists(vault()));
  EXPECT_EQ(lookup("anthropic"), " legacy-key ");  // never trimmed
  EXPECT_TRUE(fs::exists(vault()));
  EXPECT_FALSE(has_entry("cloud-key-anthropic"));
  // The legacy entry is gone by now, so this second answer can only come from the vault.
  EXPECT_EQ(lookup("anthropic"), " legacy-key ");

  // This key was never looked up and so never moved; deleting has to reach the legacy entry as
  // well.
  ASSERT_FALSE(store->write("cloud-key-gemini", "g"));
  EXPECT_EQ(keys.delete_cloud_key("gemini"), std::nullopt);
  EXPECT_FALSE(has_entry("cloud-key-gemini"));
}

TEST_P(VaultStore, APasswordOfTheWrongLengthFailsEveryVaultRoad) {
  VaultKeyStore keys(folder_);
  ASSERT_EQ(keys.store_cloud_key("openai", "sk"), std::nullopt);
  // Without this the cached password would go on working and the bad entry would never be read.
  forget_vault_password_for_tests();
  auto store = platform::credential_store();
  ASSERT_FALSE(store->write(std::string(kVaultPasswordUser), std::string(16, 'x')));
  ASSERT_FALSE(store->write("cloud-key-gemini", "legacy"));
  EXPECT_EQ(lookup("openai"), std::string("error: ") + kVaultFailure);
  EXPECT_EQ(keys.store_cloud_key("openai", "sk2"), kVaultFailure);
  EXPECT_EQ(keys.delete_cloud_key("openai"), kVaultFailure);
  EXPECT_FALSE(keys.has_cloud_key("openai"));
  // A legacy entry is found without opening the vault, so the broken password does not hide it.
  EXPECT_TRUE(keys.has_cloud_key("gemini"));
}

TEST_P(VaultStore, ALostPasswordEntrySetsTheOldVaultAsideAtTheNextStore) {
  VaultKeyStore keys(folder_);
  ASSERT_EQ(keys.store_cloud_key("openai", "sk-old"), std::nullopt);
  const std::string old_bytes = testing::read_file(vault());
  // Only the entry goes; the vault file and the password cached in this process remain.
  platform::credential_store()->remove(std::string(kVaultPasswordUser));
  // Within the run the cached password still opens the file.
  EXPECT_EQ(lookup("openai"), "sk-old");

  forget_vault_password_for_tests();  // a later run
  EXPECT_EQ(lookup("openai"), std::string("error: ") + kVaultFailure);
  EXPECT_FALSE(keys.has_cloud_key("openai"));
  // Failed reads leave the unreadable vault where it is. Only the store below may move it, since
  // it needs the place for a new vault under a new password.
  EXPECT_TRUE(aside().empty());
  EXPECT_EQ(keys.store_cloud_key("gemini", "sk-new"), std::nullopt);
  ASSERT_EQ(aside().size(), 1u);
  // The old vault is kept byte for byte, so it could be opened again if its password came back.
  EXPECT_EQ(testing::read_file(aside()[0]), old_bytes);
  EXPECT_EQ(lookup("gemini"), "sk-new");
  // No key instead of an error: the new vault opens and simply has no such entry.
  EXPECT_EQ(lookup("openai"), std::nullopt);
}

TEST_P(VaultStore, DamagedVaultFilesFailWithTheVaultSentence) {
  VaultKeyStore keys(folder_);
  ASSERT_EQ(keys.store_cloud_key("openai", "sk"), std::nullopt);
  std::string bytes = testing::read_file(vault());
  // Flipping one bit always changes the byte, whatever it was, and the file keeps its length.
  bytes[bytes.size() - 5] ^= 0x20;
  testing::write_file(vault(), bytes);
  EXPECT_EQ(lookup("openai"), std::string("error: ") + kVaultFailure);
  // Five characters replace five bytes, so the start of the file is wrong while everything after
  // it stays in place.
  bytes = "PARTX" + bytes.substr(5);
  testing::write_file(vault(), bytes);
  EXPECT_EQ(lookup("openai"), std::string("error: ") + kVaultFailure);
  EXPECT_EQ(keys.delete_cloud_key("openai"), kVaultFailure);
}

INSTANTIATE_TEST_SUITE_P(Stores, VaultStore, ::testing::Values(Backend::Memory, Backend::SecretService),
                         [](const auto& info) { return info.param == Backend::Memory ? "Memory" : "SecretService"; });

// Collects what the command prints until the end of its output. Error text is included only if the
// command redirects it, as the search below does.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buf[1024];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  return out;
}

TEST(SecretServiceEntries, CarryExactlyTheTwoAttributesAndTheLabel) {
  testing::TempHome home;
  testing::PrivateSecretService service(home.root() / "keyring");
  ASSERT_TRUE(service.ready());
  platform::set_credential_store(platform::make_secret_service_store());
  auto entry = platform::keyring_entry("sync-kek-wrap-secret");
  // std::get throws when keyring_entry gave an error, which ends the test here instead of using an
  // invalid handle.
  auto& handle = std::get<platform::KeyringEntry>(entry);
  EXPECT_EQ(std::get<KeyringError>(handle.read_secret()), KeyringError::NoEntry);
  // The length is given because the text begins with a zero byte, where a plain C string would
  // end: three escaped bytes and the six of " bytes" make 9.
  const std::string secret("\x00\xff\x10 bytes", 9);
  ASSERT_FALSE(handle.write_secret(secret));
  EXPECT_EQ(std::get<std::string>(handle.read_secret()), secret);
  // The same entry reads well as bytes, but 0xff never occurs in UTF-8, so it cannot be returned
  // as text.
  EXPECT_EQ(std::get<KeyringError>(handle.read_password()), KeyringError::BadText);
  const std::string listed = run("secret-tool search --all service Vellumly 2>&1");
  EXPECT_NE(listed.find("label = sync-kek-wrap-secret.Vellumly"), std::string::npos) << listed;
  EXPECT_NE(listed.find("attribute.username = sync-kek-wrap-secret"), std::string::npos) << listed;
  std::size_t attributes = 0;
  // Searching on from at + 1 steps past each match, so every attribute line is counted once and an
  // extra attribute would raise the count to 3.
  for (std::size_t at = listed.find("attribute."); at != std::string::npos; at = listed.find("attribute.", at + 1))
    ++attributes;
  EXPECT_EQ(attributes, 2u) << listed;
  // An entry stored by another program under the same two attributes is found.
  run("printf pw | secret-tool store --label=other service Vellumly username cloud-key-openai");
  // Index 0 means that an entry was obtained; otherwise Unavailable stands in, so a failure is
  // reported by the comparison instead of a throw from the outer std::get.
  EXPECT_EQ(std::get<std::string>(platform::keyring_entry("cloud-key-openai").index() == 0
                                      ? std::get<platform::KeyringEntry>(platform::keyring_entry("cloud-key-openai"))
                                            .read_password()
                                      : platform::KeyringResult<std::string>(KeyringError::Unavailable)),
            "pw");
  EXPECT_FALSE(handle.remove());
  // The second removal shows that the first one took effect.
  EXPECT_EQ(handle.remove(), KeyringError::NoEntry);
  platform::set_credential_store(nullptr);
}

TEST(SecretServiceEntries, NoSecretServiceMeansTheVaultSentence) {
  testing::TempHome home;
  // No socket exists at this path, so connecting to the session bus fails.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home.root() / "no-bus").string()).c_str(), 1);
  platform::set_credential_store(platform::make_secret_service_store());
  forget_vault_password_for_tests();
  VaultKeyStore keys(home.app_data());
  EXPECT_EQ(keys.store_cloud_key("openai", "sk"), kVaultFailure);
  EXPECT_FALSE(keys.has_cloud_key("openai"));
  EXPECT_FALSE(VaultKeyStore(home.app_data()).lookup_cloud_key("openai").key);
  platform::set_credential_store(nullptr);
}

constexpr auto kKillDeadline = std::chrono::seconds(60);
constexpr int kSavesBeforeKill = 20;

TEST(VaultSave, AKillDuringSavesLeavesAVaultThatOpens) {
  testing::TempHome home;
  testing::PrivateSecretService service(home.root() / "keyring");
  ASSERT_TRUE(service.ready());
  const fs::path folder = home.app_data();
  const pid_t child = fork();
  if (child == 0) {
    // The store is made after the fork, so the child has its own connection and shares none with
    // the parent.
    platform::set_credential_store(platform::make_secret_service_store());
    VaultKeyStore keys(folder);
    // The lengths run from 1000 to 5999 letters, so successive saves differ in size and a mixture
    // of two would not look like either. The child never leaves this loop; only the kill ends it.
    for (unsigned i = 0;; ++i) keys.store_cloud_key("openai", "sk-" + std::string(1000 + i % 5000, 'k'));
  }
  // Kill it once it has replaced the file many times, at no chosen point of a save.
  std::size_t replaced = 0;
  // A new inode number at the same path means the file was replaced and not rewritten in place. No
  // file has number 0, so the first vault seen counts as the first replacement.
  ino_t last = 0;
  const auto deadline = std::chrono::steady_clock::now() + kKillDeadline;
  // There is no pause in this loop because a replacement between two looks would go uncounted. The
  // deadline ends it if the child makes no progress.
  while (replaced < kSavesBeforeKill && std::chrono::steady_clock::now() < deadline) {
    struct stat st{};
    if (stat((folder / kVaultFile).c_str(), &st) == 0 && st.st_ino != last) {
      last = st.st_ino;
      ++replaced;
    }
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Tells a run that reached the deadline apart from a vault that does not open.
  ASSERT_GE(replaced, static_cast<std::size_t>(kSavesBeforeKill));
  platform::set_credential_store(platform::make_secret_service_store());
  // The parent must fetch the password that the child stored, not one left in its own cache.
  forget_vault_password_for_tests();
  auto found = VaultKeyStore(folder).lookup_cloud_key("openai");
  ASSERT_TRUE(found.key) << found.error.value_or("no key");
  // Which save was the last is unknown, but every key the child stored starts this way.
  EXPECT_EQ(found.key->str().rfind("sk-k", 0), 0u);
  platform::set_credential_store(nullptr);
}

}  // namespace
}  // namespace vellumly::llm
