/*
 * Keeps one secret key per known id in an encrypted vault file and serves the commands that set,
 * delete and test them. A call checks the id, takes one lock, obtains the vault password from the
 * keyring or the in-memory cell, opens the whole file, works on its sections, and seals it again
 * if they changed. Keys still held as separate keyring entries are found as a fallback and moved
 * into the vault on lookup. Copies of secrets are overwritten with zeros when they are finished
 * with, and expected failures come back as sentences that the set and delete commands turn into
 * errors.
 */
#include "llm/keys.hpp"

#include <sodium.h>

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>

#include "common/atomic_file.hpp"
#include "common/file_io.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "core/app.hpp"
#include "llm/cloud_constants.hpp"
#include "llm/vault_file.hpp"
#include "platform/keyring.hpp"
#include "platform/private_files.hpp"

namespace vellumly::llm {

namespace {

// An id becomes part of the record name in both the vault and the keyring, so changing one here
// would leave keys already stored under the old name out of reach.
constexpr std::array<std::string_view, 6> kKeyIds = {"openai", "gemini", "custom", "anthropic", "openrouter",
                                                     "brave-search"};
constexpr std::string_view kRecordPrefix = "cloud-key-";
// Vault files written by this program derive their key at the lowest scrypt cost: the password
// is 32 random bytes, so stretching it buys nothing.
constexpr int kVaultWorkFactor = 0;

// Covers both the cached password and each read-change-write of the vault file. It is global
// because the commands build a new VaultKeyStore per call, so a lock inside the store would not
// exclude anything. It is not recursive: the helpers in this namespace must not take it
// themselves.
std::mutex g_vault_lock;
// The password, once obtained, for the rest of the run; locked in memory.
struct PasswordCell {
  std::array<std::uint8_t, kVaultPasswordSize> bytes{};
  bool filled = false;
  PasswordCell() { sodium_mlock(bytes.data(), bytes.size()); }
};
PasswordCell& password_cell() {
  static PasswordCell cell;
  return cell;
}

// The id "openai" gives "cloud-key-openai", the name used for the vault record and also for the
// older keyring entry.
std::string record_name(std::string_view id) { return std::string(kRecordPrefix) + std::string(id); }

// A caller's own copy of the password, zeroed on every way out of the scope, early returns
// included, while the cell keeps its bytes for the next call.
struct Password {
  std::array<std::uint8_t, kVaultPasswordSize> bytes{};
  ~Password() { sodium_memzero(bytes.data(), bytes.size()); }
};

// The vault lock is held by the caller.
bool vault_password(Password& out) {
  // Only the first successful call in a run reaches the keyring; later ones copy the cell.
  // `filled` is set last, so a failed attempt leaves the next call to ask the keyring again.
  auto& cell = password_cell();
  if (!cell.filled) {
    auto entry = platform::keyring_entry(std::string(kVaultPasswordUser));
    auto* handle = std::get_if<platform::KeyringEntry>(&entry);
    if (!handle) return false;
    auto secret = handle->read_secret();
    if (auto* bytes = std::get_if<std::string>(&secret)) {
      // A stored secret of any length but 32 bytes is refused and left in place, not replaced. The
      // buffer is zeroed before the length decides the result, so the refusal leaves no copy
      // either.
      const bool right = bytes->size() == kVaultPasswordSize;
      if (right) std::memcpy(cell.bytes.data(), bytes->data(), kVaultPasswordSize);
      sodium_memzero(bytes->data(), bytes->size());
      if (!right) return false;
    } else if (std::get<platform::KeyringError>(secret) == platform::KeyringError::NoEntry) {
      // A new password is made only when the keyring states that there is no entry. Other errors,
      // such as a locked keyring, return false below, because a fresh password could not open an
      // existing vault.
      randombytes_buf(cell.bytes.data(), cell.bytes.size());
      auto failed = handle->write_secret(
          std::string_view(reinterpret_cast<const char*>(cell.bytes.data()), cell.bytes.size()));
      // A password that could not be stored must not be used: a vault sealed with it would be
      // unreadable in the next run.
      if (failed) {
        sodium_memzero(cell.bytes.data(), cell.bytes.size());
        return false;
      }
    } else {
      return false;
    }
    cell.filled = true;
  }
  out.bytes = cell.bytes;
  return true;
}

std::filesystem::path vault_path(const std::filesystem::path& folder) { return folder / kVaultFile; }

bool vault_exists(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::exists(vault_path(folder), ec);
}


// Returns nothing both when the file cannot be read and when the password does not open it;
// callers cannot tell the two apart.
std::optional<VaultSections> open_key_vault(const std::filesystem::path& folder, const Password& password) {
  auto file = common::read_whole_file_if_readable(vault_path(folder).string());
  if (!file) return std::nullopt;
  return open_vault_file(*file, password.bytes);
}

// Seals all sections anew and replaces the file in one atomic write, so a failure on the way
// leaves the former vault in place. Exceptions become false here because callers report one fixed
// sentence.
bool save_key_vault(const std::filesystem::path& folder, const VaultSections& sections, const Password& password) {
  try {
    std::error_code ec;
    ec = platform::create_private_dirs(folder);
    const std::string file = seal_vault_file(sections, password.bytes, kVaultWorkFactor);
    const std::string prefix = std::string(kVaultFile) + ".";
    common::write_file_atomic(vault_path(folder), file, {.secret = true, .temp_prefix = prefix});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A vault its password no longer opens is kept aside, never deleted: the keys in it may still be
// recovered with the old password, and without the move no key could ever be stored again.
void set_aside_unreadable_vault(const std::filesystem::path& folder) {
  // The seconds since 1970 end the new name, as in "cloud-keys.stronghold.unreadable-1700000000",
  // which keeps vaults set aside at different times apart. A failed rename is not reported; the
  // caller looks whether the file is still there.
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::error_code ec;
  std::filesystem::rename(vault_path(folder),
                          folder / (std::string(kVaultFile) + ".unreadable-" + std::to_string(secs)), ec);
}

// Adds or replaces one record and keeps the others by loading the whole vault first. Returns
// nothing on success and the failure sentence otherwise, so an empty result means the key is
// stored.
std::optional<std::string> write_vault_key(const std::filesystem::path& folder, std::string_view id,
                                           std::string_view key) {
  Password password;
  if (!vault_password(password)) return kVaultFailure;
  VaultSections sections;
  if (vault_exists(folder)) {
    auto opened = open_key_vault(folder, password);
    if (opened) {
      sections = std::move(*opened);
    } else {
      set_aside_unreadable_vault(folder);
      // If the old vault could not be moved away, stop here: saving now would overwrite the keys
      // in it.
      if (vault_exists(folder)) return kVaultFailure;
    }
  }
  // Creates the section and the record when they are missing. An old value is zeroed before the
  // assignment, since a longer key may move the string to a new buffer and release the old one
  // with its contents.
  auto& record = sections[std::string(kVaultSection)][record_name(id)];
  sodium_memzero(record.data(), record.size());
  record.assign(key);
  const bool saved = save_key_vault(folder, sections, password);
  wipe_vault_sections(sections);
  return saved ? std::nullopt : std::optional<std::string>(kVaultFailure);
}

}  // namespace

// Covers the capacity, not just the size, so bytes left behind the end of a shortened string are
// cleared too.
void SecretText::wipe() {
  sodium_memzero(s_.data(), s_.capacity());
  s_.clear();
}

void forget_vault_password_for_tests() {
  std::lock_guard lock(g_vault_lock);
  sodium_memzero(password_cell().bytes.data(), kVaultPasswordSize);
  password_cell().filled = false;
}

std::optional<std::string> check_key_id(std::string_view id) {
  for (auto known : kKeyIds)
    if (known == id) return std::nullopt;
  return "unknown provider id: " + std::string(id);
}

std::optional<std::string> VaultKeyStore::store_cloud_key(std::string_view id, std::string_view key) {
  if (auto bad = check_key_id(id)) return bad;
  const std::string_view trimmed = common::trim_unicode_whitespace(key);
  if (trimmed.empty()) return kEmptyKey;
  std::lock_guard lock(g_vault_lock);
  return write_vault_key(folder_, id, trimmed);
}

// The vault comes first, then the older keyring entry. A vault that exists but cannot be opened is
// an error, not "no key", while a keyring entry that cannot be read counts as no key.
KeyLookup VaultKeyStore::lookup_cloud_key(std::string_view id) {
  if (auto bad = check_key_id(id)) return {std::nullopt, bad};
  std::lock_guard lock(g_vault_lock);
  if (vault_exists(folder_)) {
    Password password;
    if (!vault_password(password)) return {std::nullopt, kVaultFailure};
    auto sections = open_key_vault(folder_, password);
    if (!sections) return {std::nullopt, kVaultFailure};
    std::optional<SecretText> found;
    auto section = sections->find(std::string(kVaultSection));
    if (section != sections->end()) {
      auto record = section->second.find(record_name(id));
      if (record != section->second.end()) found.emplace(record->second);
    }
    // `found` already holds its own copy, so the decrypted sections can be wiped before the result
    // is examined.
    wipe_vault_sections(*sections);
    if (found) {
      if (!common::is_valid_utf8(found->str())) return {std::nullopt, kVaultFailure};
      return {std::move(found), std::nullopt};
    }
  }
  auto entry = platform::keyring_entry(record_name(id));
  auto* handle = std::get_if<platform::KeyringEntry>(&entry);
  if (!handle) return {};
  auto legacy = handle->read_password();
  auto* text = std::get_if<std::string>(&legacy);
  if (!text) return {};
  SecretText key(std::move(*text));
  // An empty result means the vault now holds the key, and only then is the keyring entry removed.
  // If the write failed the entry stays, the key is still returned, and the next lookup tries the
  // move again.
  if (!write_vault_key(folder_, id, key.str())) handle->remove();
  return {std::move(key), std::nullopt};
}

std::optional<std::string> VaultKeyStore::delete_cloud_key(std::string_view id) {
  if (auto bad = check_key_id(id)) return bad;
  std::lock_guard lock(g_vault_lock);
  // The older keyring entry has to go as well, or the next lookup would move the deleted key back
  // into the vault. It goes before the vault is opened, so it is removed even when the vault turns
  // out to be unavailable.
  auto entry = platform::keyring_entry(record_name(id));
  if (auto* handle = std::get_if<platform::KeyringEntry>(&entry)) handle->remove();
  if (!vault_exists(folder_)) return std::nullopt;
  Password password;
  if (!vault_password(password)) return kVaultFailure;
  auto sections = open_key_vault(folder_, password);
  if (!sections) return kVaultFailure;
  (*sections)[std::string(kVaultSection)].erase(record_name(id));
  const bool saved = save_key_vault(folder_, *sections, password);
  wipe_vault_sections(*sections);
  return saved ? std::nullopt : std::optional<std::string>(kVaultFailure);
}

// Answers yes or no without moving anything. Unlike a lookup, a vault that cannot be opened is no
// error here: the search goes on in the keyring.
bool VaultKeyStore::has_cloud_key(std::string_view id) {
  if (check_key_id(id)) return false;
  std::lock_guard lock(g_vault_lock);
  if (vault_exists(folder_)) {
    Password password;
    if (vault_password(password)) {
      if (auto sections = open_key_vault(folder_, password)) {
        auto section = sections->find(std::string(kVaultSection));
        const bool found = section != sections->end() && section->second.count(record_name(id)) > 0;
        wipe_vault_sections(*sections);
        if (found) return true;
      }
    }
  }
  auto entry = platform::keyring_entry(record_name(id));
  auto* handle = std::get_if<platform::KeyringEntry>(&entry);
  if (!handle) return false;
  auto legacy = handle->read_password();
  if (auto* text = std::get_if<std::string>(&legacy)) {
    sodium_memzero(text->data(), text->size());
    return true;
  }
  return false;
}

core::Reply cloud_set_key(core::Call& call) {
  const std::string id = call.arg<std::string>("id");
  SecretText key(call.arg<std::string>("key"));
  const auto& folder = call.app().data_dir();
  if (!folder) throw core::CommandError(kNoDataFolder);
  if (auto failed = VaultKeyStore(*folder).store_cloud_key(id, key.str())) throw core::CommandError(*failed);
  return core::Json(nullptr);
}

core::Reply cloud_delete_key(core::Call& call) {
  const std::string id = call.arg<std::string>("id");
  const auto& folder = call.app().data_dir();
  if (!folder) throw core::CommandError(kNoDataFolder);
  if (auto failed = VaultKeyStore(*folder).delete_cloud_key(id)) throw core::CommandError(*failed);
  return core::Json(nullptr);
}

core::Reply brave_has_key(core::Call& call) {
  const auto& folder = call.app().data_dir();
  if (!folder) return core::Json(false);
  return core::Json(VaultKeyStore(*folder).has_cloud_key("brave-search"));
}

}  // namespace vellumly::llm
