/*
 * Turns the vault's sections into one encrypted file and back. Sealing writes length-prefixed
 * text, compresses it behind a four-byte plain size, encrypts that with the password and puts a
 * seven-byte header in front. Opening undoes these steps in reverse and returns nullopt at the
 * first that fails.
 */
#include "llm/vault_file.hpp"

#include <lz4.h>
#include <sodium.h>

#include "llm/age.hpp"

namespace vellumly::llm {

namespace {

constexpr std::string_view kMagic = "PARTI";
constexpr char kVersion[] = {3, 0};
constexpr std::string_view kFormat = "VVS1";

// Lowest byte first, whatever the machine's own order: 258 is written as 2, 1, 0, 0.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_text(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// A short read clears `ok`, which is never set again, and yields 0 or an empty string. Callers can
// therefore do several reads and check once afterwards.
struct Reader {
  std::string_view in;
  bool ok = true;
  std::uint32_t u32() {
    if (in.size() < 4) return ok = false, 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(4);
    return v;
  }
  std::string text() {
    const std::uint32_t n = u32();
    if (!ok || in.size() < n) return ok = false, std::string();
    std::string s(in.substr(0, n));
    in.remove_prefix(n);
    return s;
  }
};

// Declare it after the string it refers to, so that it is destroyed first and also covers early
// returns.
struct WipeString {
  std::string& s;
  ~WipeString() { sodium_memzero(s.data(), s.size()); }
};

}  // namespace

std::string serialize_vault_sections(const VaultSections& sections) {
  std::string out(kFormat);
  put_u32(out, static_cast<std::uint32_t>(sections.size()));
  for (const auto& [name, records] : sections) {
    put_text(out, name);
    put_u32(out, static_cast<std::uint32_t>(records.size()));
    for (const auto& [key, value] : records) {
      put_text(out, key);
      put_text(out, value);
    }
  }
  return out;
}

std::optional<VaultSections> parse_vault_sections(std::string_view bytes) {
  if (bytes.substr(0, kFormat.size()) != kFormat) return std::nullopt;
  Reader r{bytes.substr(kFormat.size())};
  VaultSections out;
  const std::uint32_t count = r.u32();
  // Testing `ok` on each pass ends the loop at the first short read, however large the count
  // claims to be.
  for (std::uint32_t i = 0; r.ok && i < count; ++i) {
    auto& records = out[r.text()];
    const std::uint32_t n = r.u32();
    for (std::uint32_t k = 0; r.ok && k < n; ++k) {
      // The key needs its own statement: in a single assignment C++17 evaluates the right side
      // first, which would swap key and value. A repeated key keeps the last value.
      std::string key = r.text();
      records[std::move(key)] = r.text();
    }
  }
  // Bytes left over after the last section count as damage, just like missing ones.
  if (!r.ok || !r.in.empty()) {
    wipe_vault_sections(out);
    return std::nullopt;
  }
  return out;
}

void wipe_vault_sections(VaultSections& sections) {
  for (auto& [name, records] : sections)
    for (auto& [key, value] : records) sodium_memzero(value.data(), value.size());
  sections.clear();
}

std::string seal_vault_file(const VaultSections& sections, std::span<const std::uint8_t> password, int log_n) {
  std::string plain = serialize_vault_sections(sections);
  WipeString w1{plain};
  std::string packed;
  WipeString w2{packed};
  put_u32(packed, static_cast<std::uint32_t>(plain.size()));
  const int bound = LZ4_compressBound(static_cast<int>(plain.size()));
  // Makes room for the worst case after the size field; the second resize cuts the string to the
  // bytes really written.
  packed.resize(4 + static_cast<std::size_t>(bound));
  const int n = LZ4_compress_default(plain.data(), packed.data() + 4, static_cast<int>(plain.size()), bound);
  packed.resize(4 + static_cast<std::size_t>(n));
  std::string out(kMagic);
  out.append(kVersion, 2);
  out += age_encrypt_passphrase(password, packed, log_n);
  return out;
}

std::optional<VaultSections> open_vault_file(std::string_view file, std::span<const std::uint8_t> password) {
  if (file.substr(0, kMagic.size()) != kMagic || file.size() < 7 || file[5] != kVersion[0] || file[6] != kVersion[1])
    return std::nullopt;
  auto packed = age_decrypt_passphrase(password, file.substr(7));
  if (!packed) return std::nullopt;
  WipeString w1{*packed};
  Reader r{*packed};
  const std::uint32_t size = r.u32();
  // The claimed size is checked before it is used to allocate; the limit is 16 MiB, which also
  // fits the int that LZ4 takes.
  if (!r.ok || size > kVaultMaxPlain) return std::nullopt;
  std::string plain(size, '\0');
  WipeString w2{plain};
  const int n = LZ4_decompress_safe(r.in.data(), plain.data(), static_cast<int>(r.in.size()), static_cast<int>(size));
  // LZ4 returns a negative number for malformed input, and a block that unpacks to fewer bytes
  // than claimed is refused as well.
  if (n < 0 || static_cast<std::uint32_t>(n) != size) return std::nullopt;
  return parse_vault_sections(plain);
}

}  // namespace vellumly::llm
