/*
 * Gives a ledger entry one fixed byte form and builds its signature, check and hash on it.
 * sign_entry first sets the two head fields and then signs, because the manifest contains both.
 * entry_hash also covers the signature, so it has to run after signing. Changing any manifest
 * field later makes verify_entry fail until the entry is signed again.
 */
#include "vault/entry.hpp"

#include <span>

#include "crypto/labels.hpp"
#include "crypto/primitives.hpp"

#include <blake3.h>

namespace vellumly::vault {

namespace {

constexpr std::size_t kSignatureBytes = 64;

void put_u32(crypto::Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The length in front keeps neighbouring fields apart: "ab" then "c" yields other bytes than "a"
// then "bc".
void put_field(crypto::Bytes& out, crypto::ByteView bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_u64_field(crypto::Bytes& out, std::uint64_t v) {
  std::array<std::uint8_t, 8> le{};
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
  put_field(out, le);
}

}  // namespace

// Field order, widths and the leading label are all part of what gets signed. Any change here
// invalidates existing signatures and hashes. The signature itself is left out, as it cannot cover
// itself.
crypto::Bytes canonical_manifest(const WireEntry& e) {
  crypto::Bytes out;
  out.reserve(217 + e.path_ct.size() + e.blob_ref.size() + e.wrapped_ck.size());
  const auto label = crypto::as_bytes(crypto::kManifestLabel);
  out.insert(out.end(), label.begin(), label.end());
  put_field(out, e.file_id);
  put_field(out, e.path_ct);
  put_u64_field(out, e.size);
  put_u64_field(out, e.client_mtime);
  put_u64_field(out, e.version);
  put_u64_field(out, e.parent_version);
  put_field(out, e.device_id);
  const std::uint8_t tombstone = e.tombstone ? 0x01 : 0x00;
  put_field(out, std::span<const std::uint8_t>(&tombstone, 1));
  put_field(out, crypto::as_bytes(e.blob_ref));
  put_field(out, e.wrapped_ck);
  put_field(out, e.prev_entry_hash);
  put_field(out, e.last_seen_head);
  put_field(out, e.op_id);
  return out;
}

Hash32 entry_hash(const WireEntry& entry) {
  const crypto::Bytes manifest = canonical_manifest(entry);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, manifest.data(), manifest.size());
  blake3_hasher_update(&hasher, entry.entry_sig.data(), entry.entry_sig.size());
  Hash32 out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

void sign_entry(WireEntry& entry, const Hash32& head, const crypto::SigningKey& key) {
  entry.prev_entry_hash = head;
  entry.last_seen_head = head;
  const auto sig = key.sign(canonical_manifest(entry));
  entry.entry_sig.assign(sig.begin(), sig.end());
}

bool verify_entry(const WireEntry& entry, const std::array<std::uint8_t, 32>& verifying_key) {
  // The fixed-size span below requires exactly 64 bytes, so any other length is rejected before it
  // is formed.
  if (entry.entry_sig.size() != kSignatureBytes) return false;
  return crypto::ed25519_verify(verifying_key, canonical_manifest(entry),
                                std::span<const std::uint8_t, kSignatureBytes>(entry.entry_sig.data(), kSignatureBytes));
}

}  // namespace vellumly::vault
