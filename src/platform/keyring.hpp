// Entries of the user's credential store (the desktop's Secret Service), named by the service
// "Vellumly" and a user name. The cloud key vault keeps its password here; the sync client its
// wrap secret.
//
// An entry is an item in the default collection with exactly the attributes `service` and
// `username`, found without matching a schema name, so the names never drift between versions.
// Secrets are raw bytes; a text password is its UTF-8 bytes. A locked collection that cannot be
// opened without asking counts as unavailable, never as an absent entry.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vellumly::platform {

inline constexpr std::string_view kKeyringService = "Vellumly";

enum class KeyringError {
  NoEntry,      // the entry does not exist
  Unavailable,  // no Secret Service, a locked collection, or the store refused
  BadText,      // a text password that is not UTF-8
};

template <class T>
using KeyringResult = std::variant<T, KeyringError>;

// The store itself: one per process, replaceable by tests.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual KeyringResult<std::string> read(const std::string& user) = 0;
  virtual std::optional<KeyringError> write(const std::string& user, std::string_view secret) = 0;
  virtual std::optional<KeyringError> remove(const std::string& user) = 0;
};

std::shared_ptr<CredentialStore> credential_store();
void set_credential_store(std::shared_ptr<CredentialStore> store);
std::shared_ptr<CredentialStore> make_secret_service_store();
std::shared_ptr<CredentialStore> make_memory_credential_store();

// A handle on one entry; making it reads and writes nothing.
class KeyringEntry {
 public:
  KeyringEntry(std::shared_ptr<CredentialStore> store, std::string user)
      : store_(std::move(store)), user_(std::move(user)) {}
  KeyringResult<std::string> read_password();
  KeyringResult<std::string> read_secret();
  std::optional<KeyringError> write_secret(std::string_view secret);
  std::optional<KeyringError> remove();
  const std::string& user() const { return user_; }

 private:
  std::shared_ptr<CredentialStore> store_;
  std::string user_;
};

// Fails only when the store refuses the names; this store refuses none but an empty user.
KeyringResult<KeyringEntry> keyring_entry(std::string user);

}  // namespace vellumly::platform
