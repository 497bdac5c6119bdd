// Signature files of the minisign format, checked with libsodium's Ed25519.
//
// A public key file is two lines: "untrusted comment: ..." and the base64 of "Ed", an 8-byte
// key id and the 32-byte key. A signature file is four lines: an untrusted comment, the base64
// of the algorithm ("ED": the signed message is the BLAKE2b-512 digest of the file; "Ed", the
// legacy form: the file itself), the key id and the 64-byte signature; "trusted comment: TEXT";
// and the base64 of a 64-byte signature over the first signature followed by TEXT. Both
// signatures must hold: the trusted comment cannot be edited without the key.
//
//   auto key = minisign::parse_public_key(setting);   // throws UserError
//   auto sig = minisign::parse_signature(sig_text);
//   minisign::verify_file(key, sig, path);           // throws UserError when it does not hold
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellumly::common::minisign {

inline constexpr std::size_t kKeyIdBytes = 8;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kReadPiece = 1u << 16;
// The legacy form signs the file itself, which must then be held in memory whole.
inline constexpr std::uintmax_t kLegacyMaxBytes = 1ull << 30;

inline constexpr std::string_view kBadKey = "The update signing key of this build is not valid.";
inline constexpr std::string_view kBadSignatureFile = "The update signature is not in a form Vellumly can read.";
inline constexpr std::string_view kWrongKey = "The update was signed with a key this build does not trust.";
inline constexpr std::string_view kSignatureFails = "The update's signature does not match its contents.";
inline constexpr std::string_view kCommentFails = "The update's signed comment does not match its signature.";

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, kPublicKeyBytes> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, kSignatureBytes> signature{};
  std::string trusted_comment;
  std::array<unsigned char, kSignatureBytes> global_signature{};
};

// Accepts the key file's text, the base64 of that text (as the setting holds it), or the key
// line alone. Throws UserError kBadKey.
PublicKey parse_public_key(std::string_view text);
// Accepts the signature file's text or the base64 of that text. Throws UserError
// kBadSignatureFile.
Signature parse_signature(std::string_view text);

// Throws UserError (kWrongKey, kSignatureFails, kCommentFails) or the file's read error.
void verify_bytes(const PublicKey& key, const Signature& sig, std::string_view bytes);
void verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file);

// Standard base64 with padding; none when `text` is not that.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace vellumly::common::minisign
