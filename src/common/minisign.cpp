#include "common/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "common/user_error.hpp"

namespace vellumly::common::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && trim(out.back()).empty()) out.pop_back();
  return out;
}

// The text itself when it is already a minisign file, else its base64 decoding when that is
// one.
std::string file_text(std::string_view text) {
  std::string_view t = trim(text);
  if (t.substr(0, kUntrusted.size()) == kUntrusted) return std::string(t);
  if (auto decoded = decode_base64(t); decoded && decoded->rfind(kUntrusted, 0) == 0) return *decoded;
  return std::string(t);
}

bool ensure_sodium() { return sodium_init() >= 0; }

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &len,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

PublicKey parse_public_key(std::string_view text) {
  const std::string file = file_text(text);
  auto lines = lines_of(file);
  std::string_view key_line;
  if (lines.size() == 2 && lines[0].substr(0, kUntrusted.size()) == kUntrusted) key_line = trim(lines[1]);
  else if (lines.size() == 1) key_line = trim(lines[0]);
  else throw UserError(std::string(kBadKey));
  auto raw = decode_base64(key_line);
  if (!raw || raw->size() != 2 + kKeyIdBytes + kPublicKeyBytes || raw->compare(0, 2, "Ed") != 0) {
    throw UserError(std::string(kBadKey));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), raw->data() + 2 + kKeyIdBytes, kPublicKeyBytes);
  return key;
}

Signature parse_signature(std::string_view text) {
  const std::string file = file_text(text);
  auto lines = lines_of(file);
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted) {
    throw UserError(std::string(kBadSignatureFile));
  }
  auto raw = decode_base64(trim(lines[1]));
  auto global = decode_base64(trim(lines[3]));
  if (!raw || raw->size() != 2 + kKeyIdBytes + kSignatureBytes || !global || global->size() != kSignatureBytes) {
    throw UserError(std::string(kBadSignatureFile));
  }
  Signature sig;
  if (raw->compare(0, 2, "ED") == 0) sig.prehashed = true;
  else if (raw->compare(0, 2, "Ed") == 0) sig.prehashed = false;
  else throw UserError(std::string(kBadSignatureFile));
  std::memcpy(sig.key_id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(sig.signature.data(), raw->data() + 2 + kKeyIdBytes, kSignatureBytes);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global_signature.data(), global->data(), kSignatureBytes);
  return sig;
}

namespace {

void verify_message(const PublicKey& key, const Signature& sig, const unsigned char* message, std::size_t size) {
  if (!ensure_sodium()) throw UserError("The cryptography library could not start.");
  if (sig.key_id != key.key_id) throw UserError(std::string(kWrongKey));
  if (crypto_sign_verify_detached(sig.signature.data(), message, size, key.key.data()) != 0) {
    throw UserError(std::string(kSignatureFails));
  }
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), kSignatureBytes);
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    throw UserError(std::string(kCommentFails));
  }
}

}  // namespace

void verify_bytes(const PublicKey& key, const Signature& sig, std::string_view bytes) {
  if (!sig.prehashed) {
    verify_message(key, sig, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return;
  }
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                     nullptr, 0);
  verify_message(key, sig, digest.data(), digest.size());
}

void verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw UserError("The downloaded update could not be read.");
  if (!sig.prehashed) {
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    if (ec || size > kLegacyMaxBytes) throw UserError(std::string(kSignatureFails));
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
      throw UserError("The downloaded update could not be read.");
    }
    verify_bytes(key, sig, bytes);
    return;
  }
  if (!ensure_sodium()) throw UserError("The cryptography library could not start.");
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> piece(kReadPiece);
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    auto n = in.gcount();
    if (n > 0) crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(piece.data()), static_cast<unsigned long long>(n));
  }
  if (in.bad()) throw UserError("The downloaded update could not be read.");
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  verify_message(key, sig, digest.data(), digest.size());
}

}  // namespace vellumly::common::minisign
