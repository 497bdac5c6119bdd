/*
 * Stores, reads and removes secrets in the desktop's Secret Service through libsecret, or in a map
 * that lives in this process. An entry pairs a user name with the store that was current when the
 * entry was made, and passes its calls on to that store. Replacing the store therefore affects
 * entries made afterwards, while earlier ones keep the old store alive through their shared
 * pointer. Failures come back as values: a missing entry stays distinct from a store that could
 * not answer, so a caller can avoid creating a new secret over one that is merely locked.
 */
#include "platform/keyring.hpp"

#include <libsecret/secret.h>
#include <sodium.h>

#include <map>
#include <mutex>

#include "common/utf8.hpp"

namespace vellumly::platform {

namespace {

// Guards the pointer below, not the work done with the store: callers take a copy of the pointer
// and use the store after the lock is released.
std::mutex g_store_lock;
std::shared_ptr<CredentialStore> g_store;

// The schema is static because libsecret gets a pointer to it. The entry with a null name ends the
// attribute list.
const SecretSchema* entry_schema() {
  // The schema name is never matched, so items made by any program with these two attributes
  // count, and nothing but the two attributes is stored.
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Frees the error on every way out of a method. GLib wants the pointer to be null before a call
// may set it, so a method that shares one owner between calls has to stop at the first failure.
struct GErrorOwner {
  GError* e = nullptr;
  ~GErrorOwner() {
    if (e) g_error_free(e);
  }
};

// The table borrows its strings: it has no destroy functions, so dropping it frees neither keys
// nor values, and `user` must outlive it. The service name can be passed as a C string because it
// views a whole literal, which ends in a zero byte.
GHashTable* entry_attributes(const std::string& user) {
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(kKeyringService.data()));
  g_hash_table_insert(attrs, const_cast<char*>("username"), const_cast<char*>(user.c_str()));
  return attrs;
}

class SecretServiceStore : public CredentialStore {
 public:
  KeyringResult<std::string> read(const std::string& user) override {
    GErrorOwner err;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err.e);
    if (!service) return KeyringError::Unavailable;
    GHashTable* attrs = entry_attributes(user);
    // The search is asked neither to unlock nor to load secrets, so it raises no prompt; locked
    // items are returned as locked, and the secret is loaded separately below.
    GList* items = secret_service_search_sync(service, entry_schema(), attrs, SECRET_SEARCH_ALL, nullptr, &err.e);
    g_hash_table_unref(attrs);
    // An empty list is a null pointer as well, so the error, not the list, tells a failed search
    // from one without matches.
    if (err.e) {
      g_object_unref(service);
      return KeyringError::Unavailable;
    }
    // This answer stands when the list is empty. Otherwise the first item decides, since each path
    // through the loop body ends in a break.
    KeyringResult<std::string> result = KeyringError::NoEntry;
    for (GList* l = items; l; l = l->next) {
      SecretItem* item = SECRET_ITEM(l->data);
      if (secret_item_get_locked(item)) {
        result = KeyringError::Unavailable;
        break;
      }
      if (!secret_item_load_secret_sync(item, nullptr, &err.e)) {
        result = KeyringError::Unavailable;
        break;
      }
      SecretValue* value = secret_item_get_secret(item);
      if (!value) {
        result = KeyringError::Unavailable;
        break;
      }
      gsize len = 0;
      const gchar* bytes = secret_value_get(value, &len);
      // Copied by length, so zero bytes inside the secret survive, and before the unref, because
      // the bytes belong to `value`.
      result = std::string(bytes, len);
      secret_value_unref(value);
      break;
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(service);
    return result;
  }

  // Storing under attributes that already exist in the collection updates that item, so writing
  // twice for one user leaves one entry with the later secret.
  std::optional<KeyringError> write(const std::string& user, std::string_view secret) override {
    GErrorOwner err;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
    GHashTable* attrs = entry_attributes(user);
    // The label is what keyring programs display; lookups go by the attributes. User "alice" gives
    // "alice.Vellumly".
    const std::string label = user + "." + std::string(kKeyringService);
    const gboolean ok = secret_password_storev_binary_sync(entry_schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                                           label.c_str(), value, nullptr, &err.e);
    g_hash_table_unref(attrs);
    secret_value_unref(value);
    if (!ok) return KeyringError::Unavailable;
    return std::nullopt;
  }

  std::optional<KeyringError> remove(const std::string& user) override {
    GErrorOwner err;
    GHashTable* attrs = entry_attributes(user);
    const gboolean removed = secret_password_clearv_sync(entry_schema(), attrs, nullptr, &err.e);
    g_hash_table_unref(attrs);
    // The call returns false both on failure and when nothing matched, so the error has to be
    // tested first.
    if (err.e) return KeyringError::Unavailable;
    if (!removed) return KeyringError::NoEntry;
    return std::nullopt;
  }
};

// Keeps entries for as long as the object lives. Its own mutex covers each operation, because one
// store may be shared by several entries and threads.
class MemoryStore : public CredentialStore {
 public:
  KeyringResult<std::string> read(const std::string& user) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(user);
    if (it == entries_.end()) return KeyringError::NoEntry;
    return it->second;
  }
  std::optional<KeyringError> write(const std::string& user, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    entries_[user] = std::string(secret);
    return std::nullopt;
  }
  std::optional<KeyringError> remove(const std::string& user) override {
    std::lock_guard lock(mutex_);
    if (entries_.erase(user) == 0) return KeyringError::NoEntry;
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

}  // namespace

std::shared_ptr<CredentialStore> credential_store() {
  std::lock_guard lock(g_store_lock);
  // Made on first use. Setting a null store thus brings the Secret Service store back at the next
  // call.
  if (!g_store) g_store = make_secret_service_store();
  return g_store;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(g_store_lock);
  g_store = std::move(store);
}

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }
std::shared_ptr<CredentialStore> make_memory_credential_store() { return std::make_shared<MemoryStore>(); }

KeyringResult<std::string> KeyringEntry::read_password() {
  auto r = store_->read(user_);
  if (auto* text = std::get_if<std::string>(&r)) {
    if (!common::is_valid_utf8(*text)) {
      // The rejected text is wiped in place inside `r` before it is dropped; sodium_memzero is not
      // optimised away as a plain memset could be.
      sodium_memzero(text->data(), text->size());
      return KeyringError::BadText;
    }
  }
  return r;
}

KeyringResult<std::string> KeyringEntry::read_secret() { return store_->read(user_); }
std::optional<KeyringError> KeyringEntry::write_secret(std::string_view secret) { return store_->write(user_, secret); }
std::optional<KeyringError> KeyringEntry::remove() { return store_->remove(user_); }

KeyringResult<KeyringEntry> keyring_entry(std::string user) {
  if (user.empty()) return KeyringError::Unavailable;
  return KeyringEntry(credential_store(), std::move(user));
}

}  // namespace vellumly::platform
