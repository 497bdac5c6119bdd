// One ledger entry, the bytes its signature covers and the hash that chains the ledger.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "crypto/bytes.hpp"
#include "crypto/keys.hpp"
#include "vault/errors.hpp"
#include "vault/uuid.hpp"

namespace vellumly::vault {

using Hash32 = std::array<std::uint8_t, 32>;

struct WireEntry {
  Uuid file_id{};
  crypto::Bytes path_ct;
  std::uint64_t size = 0;
  std::uint64_t client_mtime = 0;
  std::uint64_t version = 0;
  std::uint64_t parent_version = 0;
  Uuid device_id{};
  bool tombstone = false;
  std::string blob_ref;
  crypto::Bytes wrapped_ck;
  Hash32 prev_entry_hash{};
  Hash32 last_seen_head{};
  crypto::Bytes entry_sig;
  Uuid op_id{};
};

// The manifest label, then every field but the signature as a little-endian u32 length and its
// bytes.
crypto::Bytes canonical_manifest(const WireEntry& entry);
// BLAKE3 of the manifest followed by the signature's raw bytes.
Hash32 entry_hash(const WireEntry& entry);

// Sets both chain fields to `head` and signs the manifest.
void sign_entry(WireEntry& entry, const Hash32& head, const crypto::SigningKey& key);
// Strict: a signature of another length, a small-order R or key, or a non-canonical S is
// refused as SignatureInvalid.
bool verify_entry(const WireEntry& entry, const std::array<std::uint8_t, 32>& verifying_key);

}  // namespace vellumly::vault
