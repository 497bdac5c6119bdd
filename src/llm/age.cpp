/*
 * Seals text under a passphrase and opens it again. Scrypt turns the passphrase into a wrap key,
 * which encrypts a random file key; HKDF then derives from that file key one key for the header
 * MAC and another for the payload chunks. Decryption follows the file from front to back and gives
 * up at the first mismatch: the file key must be unwrapped before the MAC can be checked, and the
 * MAC must match before payload is decrypted. Both directions share the helpers, so a change to
 * one of them alters what is written and what is accepted alike.
 */
#include "llm/age.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <array>
#include <vector>

#include "llm/scrypt.hpp"

namespace vellumly::llm {

namespace {

constexpr std::string_view kIntro = "age-encryption.org/v1\n";
constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";
constexpr std::size_t kFileKeySize = 16;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::size_t kTagSize = crypto_aead_chacha20poly1305_ietf_ABYTES;
constexpr std::size_t kColumns = 64;

using Key = std::array<std::uint8_t, 32>;

// Zeroes the bytes it points at when the scope ends, on early returns too. It owns nothing, so
// declare it after the buffer it covers: destructors run in reverse order, and the buffer must
// still exist.
struct Wipe {
  std::span<std::uint8_t> bytes;
  ~Wipe() { sodium_memzero(bytes.data(), bytes.size()); }
};

std::string b64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  // The encoded length from libsodium counts a terminating NUL, which must not end up in the
  // string.
  out.resize(out.size() - 1);
  return out;
}

// Strict: no padding, no stray characters, canonical trailing bits.
std::optional<std::vector<std::uint8_t>> unb64(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() * 3 / 4 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Because `end` is passed, decoding may stop early at a foreign character and still succeed;
  // comparing `end` with the end of the text is what turns stray characters into a failure.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  // Encoding the result again must give the same text, so each byte string has exactly one
  // accepted spelling.
  if (b64(out) != text) return std::nullopt;
  return out;
}

// HKDF-SHA256 through OpenSSL's parameter interface, filling the whole of `out`. `info` separates
// the keys drawn from one file key: "header" and "payload" give unrelated results.
bool hkdf(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt, std::string_view info,
          std::span<std::uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can be released at once.
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker; another parameter needs a larger array.
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  // An empty salt is left out altogether, which HKDF treats as a salt of zero bytes as long as the
  // hash.
  if (!salt.empty())
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

// HMAC-SHA256 over the header text, keyed from the file key. Callers must pass the header up to
// and including "---", without the space after it, or the two directions disagree.
Key header_mac(std::span<const std::uint8_t> file_key, std::string_view header) {
  Key mac_key{}, mac{};
  Wipe wipe{mac_key};
  hkdf(file_key, {}, "header", mac_key);
  unsigned len = 0;
  HMAC(EVP_sha256(), mac_key.data(), mac_key.size(), reinterpret_cast<const unsigned char*>(header.data()),
       header.size(), mac.data(), &len);
  return mac;
}

// The label goes in front of the random salt, so the same passphrase and salt used elsewhere give
// another key. The cost is 2^log_n with r = 8 and p = 1: log_n 18 means 262144 rounds and about
// 256 MiB. `log_n` must stay below 64 for the shift to be defined.
bool scrypt_key(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt, int log_n, Key& out) {
  std::vector<std::uint8_t> full(kScryptLabel.begin(), kScryptLabel.end());
  full.insert(full.end(), salt.begin(), salt.end());
  return scrypt(passphrase, full, std::uint64_t{1} << log_n, 8, 1, out);
}

// Bytes 3 to 10 hold the counter, highest byte first, and byte 11 marks the last chunk. Chunk 258
// that is not the last has 1 in byte 9, 2 in byte 10 and 0 in byte 11. A nonce never repeats under
// one payload key while the counter rises.
std::array<std::uint8_t, 12> chunk_nonce(std::uint64_t counter, bool last) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  nonce[11] = last ? 1 : 0;
  return nonce;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Takes one or two decimal digits without a leading zero: "18" gives 18, while "08", "+8" and
// "018" give none. The ceiling is the caller's to check.
std::optional<int> parse_work_factor(std::string_view s) {
  if (s.empty() || s.size() > 2 || (s.size() == 2 && s[0] == '0')) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::string age_encrypt_passphrase(std::span<const std::uint8_t> passphrase, std::string_view plaintext, int log_n) {
  std::array<std::uint8_t, kFileKeySize> file_key{};
  std::array<std::uint8_t, kSaltSize> salt{};
  std::array<std::uint8_t, kNonceSize> nonce{};
  Key wrap_key{}, payload_key{};
  Wipe w1{file_key}, w2{wrap_key}, w3{payload_key};
  randombytes_buf(file_key.data(), file_key.size());
  randombytes_buf(salt.data(), salt.size());
  randombytes_buf(nonce.data(), nonce.size());

  scrypt_key(passphrase, salt, log_n, wrap_key);
  std::array<std::uint8_t, kFileKeySize + kTagSize> wrapped{};
  // A constant nonce is acceptable here because the fresh salt gives every file its own wrap key,
  // which encrypts this one message.
  const std::array<std::uint8_t, 12> zero_nonce{};
  crypto_aead_chacha20poly1305_ietf_encrypt(wrapped.data(), nullptr, file_key.data(), file_key.size(), nullptr, 0,
                                            nullptr, zero_nonce.data(), wrap_key.data());

  std::string header(kIntro);
  header += "-> scrypt " + b64(salt) + " " + std::to_string(log_n) + "\n";
  const std::string body = b64(wrapped);
  for (std::size_t i = 0; i < body.size(); i += kColumns) header += body.substr(i, kColumns) + "\n";
  // The reader ends the body at the first line shorter than 64 characters, so a body that fills
  // its last line needs an empty one after it. The 32 wrapped bytes encode to 43 characters, hence
  // one short line.
  if (body.size() % kColumns == 0) header += "\n";
  header += "---";
  const Key mac = header_mac(file_key, header);
  std::string out = header + " " + b64(mac) + "\n";

  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  hkdf(file_key, nonce, "payload", payload_key);
  std::uint64_t counter = 0;
  std::size_t pos = 0;
  // The body runs at least once, so empty plaintext still gives one chunk, a bare tag. Exactly
  // 65536 bytes give a single chunk marked last; 65537 give a full chunk and one of a single byte.
  do {
    const std::size_t n = std::min(kChunkSize, plaintext.size() - pos);
    const bool last = pos + n == plaintext.size();
    const auto cn = chunk_nonce(counter++, last);
    const std::size_t at = out.size();
    out.resize(at + n + kTagSize);
    crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<std::uint8_t*>(&out[at]), nullptr,
                                              reinterpret_cast<const std::uint8_t*>(plaintext.data() + pos), n,
                                              nullptr, 0, nullptr, cn.data(), payload_key.data());
    pos += n;
  } while (pos < plaintext.size());
  return out;
}

std::optional<std::string> age_decrypt_passphrase(std::span<const std::uint8_t> passphrase, std::string_view file,
                                                  int max_log_n) {
  if (file.substr(0, kIntro.size()) != kIntro) return std::nullopt;
  std::size_t pos = kIntro.size();
  // Hands out the next line without its line feed and moves `pos` past it; a final line without a
  // line feed counts as missing.
  auto next_line = [&]() -> std::optional<std::string_view> {
    std::size_t nl = file.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = file.substr(pos, nl - pos);
    pos = nl + 1;
    return line;
  };
  auto stanza = next_line();
  if (!stanza || stanza->substr(0, 10) != "-> scrypt ") return std::nullopt;
  std::string_view args = stanza->substr(10);
  const std::size_t space = args.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto salt = unb64(args.substr(0, space));
  auto log_n = parse_work_factor(args.substr(space + 1));
  // The file names its own work factor, so the cap has to be applied before scrypt spends the time
  // and memory.
  if (!salt || salt->size() != kSaltSize || !log_n || *log_n > max_log_n) return std::nullopt;
  std::string body;
  for (;;) {
    auto line = next_line();
    if (!line || line->size() > kColumns) return std::nullopt;
    body += *line;
    if (line->size() < kColumns) break;
  }
  auto wrapped = unb64(body);
  if (!wrapped || wrapped->size() != kFileKeySize + kTagSize) return std::nullopt;
  // A scrypt recipient must be the only one.
  const std::size_t mac_line = pos;
  // The footer must follow the first body directly; a second recipient's "->" line fails here.
  auto footer = next_line();
  if (!footer || footer->substr(0, 4) != "--- ") return std::nullopt;
  auto mac = unb64(footer->substr(4));
  if (!mac || mac->size() != 32) return std::nullopt;

  Key wrap_key{}, payload_key{};
  std::array<std::uint8_t, kFileKeySize> file_key{};
  Wipe w1{wrap_key}, w2{payload_key}, w3{file_key};
  if (!scrypt_key(passphrase, *salt, *log_n, wrap_key)) return std::nullopt;
  const std::array<std::uint8_t, 12> zero_nonce{};
  // A wrong passphrase shows up here, as a tag that does not match.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(file_key.data(), nullptr, nullptr, wrapped->data(), wrapped->size(),
                                                nullptr, 0, zero_nonce.data(), wrap_key.data()) != 0)
    return std::nullopt;
  // The three bytes of "---" belong to the authenticated text, matching what encryption passed.
  const Key expected = header_mac(file_key, file.substr(0, mac_line + 3));
  if (sodium_memcmp(expected.data(), mac->data(), 32) != 0) return std::nullopt;

  std::string_view payload = file.substr(pos);
  if (payload.size() < kNonceSize + kTagSize) return std::nullopt;
  hkdf(file_key, bytes_of(payload.substr(0, kNonceSize)), "payload", payload_key);
  payload.remove_prefix(kNonceSize);
  std::string out;
  std::uint64_t counter = 0;
  // Chunks are cut at 65552 bytes, tag included, and whatever reaches the end of the file is taken
  // as last. A file cut at a chunk boundary therefore fails: its final chunk was sealed with the
  // marker 0 but is opened with 1.
  while (true) {
    const std::size_t n = std::min(kChunkSize + kTagSize, payload.size());
    const bool last = n == payload.size();
    if (n < kTagSize) return std::nullopt;
    // Only the first chunk may be empty, and only when it is the last.
    if (n == kTagSize && (counter != 0 || !last)) return std::nullopt;
    const auto cn = chunk_nonce(counter++, last);
    const std::size_t at = out.size();
    out.resize(at + n - kTagSize);
    if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<std::uint8_t*>(out.data() + at), nullptr, nullptr,
                                                  reinterpret_cast<const std::uint8_t*>(payload.data()), n, nullptr, 0,
                                                  cn.data(), payload_key.data()) != 0) {
      // Earlier chunks were already decrypted into `out`; they are erased so that no partial
      // plaintext is left there.
      sodium_memzero(out.data(), out.size());
      return std::nullopt;
    }
    payload.remove_prefix(n);
    if (last) break;
  }
  return out;
}

}  // namespace vellumly::llm
