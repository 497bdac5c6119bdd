// The client side of OPAQUE, the augmented password-authenticated key exchange: OPRF
// ristretto255-SHA512, HKDF and HMAC on SHA-512, 3DH on ristretto255, no identities (each party
// is named by its public key). The password is stretched with Argon2id before it keys anything.
//
// Every message travels as bytes; the account client turns them into base64. Client state holds a
// copy of the password and the blind; both are wiped when the state is dropped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "crypto/bytes.hpp"

namespace vellumly::account::opaque {

using crypto::ByteView;
using crypto::Bytes;
using crypto::SecretArray;
using crypto::SecretBytes;

inline constexpr std::size_t kElementBytes = 32;
inline constexpr std::size_t kScalarBytes = 32;
inline constexpr std::size_t kNonceBytes = 32;
inline constexpr std::size_t kHashBytes = 64;
inline constexpr std::size_t kRegistrationRequestBytes = 32;
inline constexpr std::size_t kRegistrationResponseBytes = 64;
inline constexpr std::size_t kRegistrationUploadBytes = 192;
inline constexpr std::size_t kKe1Bytes = 96;
inline constexpr std::size_t kKe2Bytes = 320;
inline constexpr std::size_t kKe3Bytes = 64;

// The account's key stretching: Argon2id, 19,456 KiB, 2 passes, 1 lane, 16 zero bytes of salt.
inline constexpr std::uint32_t kStretchMemoryKib = 19'456;
inline constexpr std::uint32_t kStretchPasses = 2;
inline constexpr std::uint32_t kStretchLanes = 1;

enum class Stretch { Argon2id, Identity };

struct Config {
  Stretch stretch = Stretch::Argon2id;
  std::string_view context;  // shared context of the key schedule; empty for the account service
};

using Scalar = SecretArray<kScalarBytes>;

// Fixed values in place of fresh random ones, for the published test vectors only.
struct FixedRandomness {
  std::optional<std::array<std::uint8_t, 32>> blind;
  std::optional<std::array<std::uint8_t, 32>> envelope_nonce;
  std::optional<std::array<std::uint8_t, 32>> client_nonce;
  std::optional<std::array<std::uint8_t, 32>> keyshare_seed;
};

// ---- The OPRF (ristretto255-SHA512, base mode) ----------------------------------------------

// A group element as it may come from the wire: a canonical encoding, not the identity.
bool is_valid_element(ByteView element);

struct Blinded {
  Scalar blind;
  std::array<std::uint8_t, kElementBytes> element{};
};
std::optional<Blinded> oprf_blind(ByteView input, const std::optional<std::array<std::uint8_t, 32>>& fixed_blind = {});
std::optional<SecretArray<kHashBytes>> oprf_finalize(ByteView input, const Scalar& blind, ByteView evaluated);
// The server's half, used by the tests: a key pair from a seed and info, and the evaluation.
struct KeyPair {
  Scalar secret;
  std::array<std::uint8_t, kElementBytes> public_key{};
};
std::optional<KeyPair> derive_key_pair(ByteView seed, ByteView info);
std::optional<std::array<std::uint8_t, kElementBytes>> oprf_evaluate(const Scalar& key, ByteView blinded);

// ---- Registration ---------------------------------------------------------------------------

struct RegistrationResult {
  Bytes upload;  // kRegistrationUploadBytes
  SecretArray<kHashBytes> export_key;
};

class ClientRegistration {
 public:
  // None when the password maps to the identity element (negligible).
  static std::optional<ClientRegistration> start(ByteView password, const FixedRandomness& fixed = {});
  const std::array<std::uint8_t, kRegistrationRequestBytes>& request() const { return blinded_.element; }
  // None when the server's response is malformed.
  std::optional<RegistrationResult> finish(ByteView response, const Config& config,
                                           const FixedRandomness& fixed = {}) const;

 private:
  ClientRegistration(SecretBytes password, Blinded blinded) : password_(std::move(password)), blinded_(std::move(blinded)) {}
  SecretBytes password_;
  Blinded blinded_;
};

// ---- Login ----------------------------------------------------------------------------------

struct LoginResult {
  std::array<std::uint8_t, kKe3Bytes> ke3{};
  SecretArray<kHashBytes> session_key;
  SecretArray<kHashBytes> export_key;
  std::array<std::uint8_t, kElementBytes> server_public_key{};
};

class ClientLogin {
 public:
  static std::optional<ClientLogin> start(ByteView password, const FixedRandomness& fixed = {});
  const Bytes& ke1() const { return ke1_; }
  // None when the envelope does not open (a wrong password) or the server does not authenticate.
  std::optional<LoginResult> finish(ByteView ke2, const Config& config) const;

 private:
  ClientLogin() = default;
  SecretBytes password_;
  Blinded blinded_;
  Scalar client_secret_;
  Bytes ke1_;
};

}  // namespace vellumly::account::opaque
