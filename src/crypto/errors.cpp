/*
 * Turns a failure kind into a fixed text. The views point at string literals, so they stay valid
 * for the whole run.
 */
#include "crypto/errors.hpp"

namespace vellumly::crypto {

std::string_view format_crypto_error(CryptoError kind) {
  switch (kind) {
    case CryptoError::KdfBelowFloor: return "kdf parameters below floor";
    case CryptoError::Decrypt: return "decryption failed";
    case CryptoError::CommitmentMismatch: return "key commitment mismatch";
    case CryptoError::InvalidFormat: return "invalid format";
    case CryptoError::SignatureInvalid: return "signature invalid";
    case CryptoError::HashChainBroken: return "hash chain broken";
    case CryptoError::Internal: return "internal cryptographic failure";
  }
  // Reached only by a value outside the enumerators, which then reads as internal.
  return "internal cryptographic failure";
}

}  // namespace vellumly::crypto
