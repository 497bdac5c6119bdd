// The API-key vault: keys for the cloud providers and web search, in one encrypted file whose
// password lives in the credential store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/command.hpp"

namespace vellumly::llm {

inline constexpr const char* kVaultFailure =
    "Your system keychain is locked or the secure key vault is unavailable. Unlock it and try again.";
inline constexpr const char* kEmptyKey = "API key is empty.";
inline constexpr std::string_view kVaultFile = "cloud-keys.stronghold";
inline constexpr std::string_view kVaultSection = "vellumly-cloud-keys";
inline constexpr std::string_view kVaultPasswordUser = "stronghold-cloud-vault-key";
inline constexpr std::size_t kVaultPasswordSize = 32;

// A key in memory: its bytes are overwritten with zeros when it goes.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string s) : s_(std::move(s)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& o) noexcept : s_(o.s_) { o.wipe(); }
  SecretText& operator=(SecretText&& o) noexcept {
    if (this != &o) {
      wipe();
      s_ = o.s_;
      o.wipe();
    }
    return *this;
  }
  ~SecretText() { wipe(); }
  const std::string& str() const { return s_; }
  void wipe();

 private:
  std::string s_;
};

// Nothing (no key), a key, or the failure sentence.
struct KeyLookup {
  std::optional<SecretText> key;
  std::optional<std::string> error;
};

class CloudKeyStore {
 public:
  virtual ~CloudKeyStore() = default;
  virtual std::optional<std::string> store_cloud_key(std::string_view id, std::string_view key) = 0;
  virtual KeyLookup lookup_cloud_key(std::string_view id) = 0;
  virtual std::optional<std::string> delete_cloud_key(std::string_view id) = 0;
  virtual bool has_cloud_key(std::string_view id) = 0;
};

class VaultKeyStore : public CloudKeyStore {
 public:
  explicit VaultKeyStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::optional<std::string> store_cloud_key(std::string_view id, std::string_view key) override;
  KeyLookup lookup_cloud_key(std::string_view id) override;
  std::optional<std::string> delete_cloud_key(std::string_view id) override;
  bool has_cloud_key(std::string_view id) override;

 private:
  std::filesystem::path folder_;
};

std::optional<std::string> check_key_id(std::string_view id);

// Tests: forget the cached vault password, as a new run would.
void forget_vault_password_for_tests();

core::Reply cloud_set_key(core::Call& call);
core::Reply cloud_delete_key(core::Call& call);
core::Reply brave_has_key(core::Call& call);

}  // namespace vellumly::llm
