// The failure kinds of all vault cryptography. Their texts are shown inside sync errors.
#pragma once

#include <string_view>

namespace vellumly::crypto {

enum class CryptoError {
  KdfBelowFloor,
  Decrypt,
  CommitmentMismatch,
  InvalidFormat,
  SignatureInvalid,
  HashChainBroken,
  Internal,
};

std::string_view format_crypto_error(CryptoError kind);

}  // namespace vellumly::crypto
